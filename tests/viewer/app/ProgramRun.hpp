/*
 * Builds a private environment for a child program and runs it to its end, collecting output and
 * exit status. Callers make the environment once per home folder and pass it to each run, so
 * successive runs see each other's files. Failures to start or finish are reported in the result,
 * not thrown.
 */
#pragma once
// Runs the real kelpo-viewer program with its own XDG folders and reads what it printed.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelpo::test {

struct ProgramResult {
    std::string out;
    std::string err;
    // Stays -1 when the program did not start, did not end in time or crashed, which keeps these
    // apart from an exit status of its own.
    int status = -1;
};

/// XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR under `home`, offscreen.
inline QProcessEnvironment programEnvironment(const std::filesystem::path& home) {
    // Starts from the caller's environment so that things like PATH remain; the inserts replace
    // inherited values.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "run").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    std::filesystem::create_directories(home / "run");
    // The XDG rules want the runtime folder to be open to its owner alone.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    return env;
}

/// Runs `program` (default: the built kelpo-viewer) with `words`; waits at most `timeoutMs`.
inline ProgramResult runProgram(const std::vector<std::string>& words, const QProcessEnvironment& env,
                                const std::string& program = KELPO_VIEWER_PROGRAM, int timeoutMs = 30000) {
    QProcess process;
    process.setProcessEnvironment(env);
    QStringList arguments;
    for (const auto& word : words) arguments << QString::fromStdString(word);
    process.start(QString::fromStdString(program), arguments);
    ProgramResult result;
    if (!process.waitForStarted(timeoutMs)) return result;
    if (!process.waitForFinished(timeoutMs)) {
        // Waits again after the kill so the process is gone before its QProcess is destroyed.
        // Output printed until then is dropped.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    // exitCode means something just after a normal exit, so a crash gives -1.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

}  // namespace kelpo::test
