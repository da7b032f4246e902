#pragma once
// Runs one test of this program again in a child process whose windows Qt scales by a factor, as
// QT_SCALE_FACTOR does on a high-density screen.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <string>

namespace kelpo::viewer::test {

/// Empty when `test` (one full name) passed in the child; else why not, with the child's output.
/// `platform`, when given, replaces the QT_QPA_PLATFORM the child inherits.
inline std::string failureAtScale(const std::string& test, double factor, const QString& platform = {}) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", QString::number(factor));
    if (!platform.isEmpty()) env.insert("QT_QPA_PLATFORM", platform);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromStdString("--gtest_filter=" + test)});
    if (!child.waitForFinished(120'000)) {
        child.kill();
        child.waitForFinished();
        return "did not finish within 120 s";
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    // A filter that matched nothing passes too: the one test must have run.
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && output.contains("[  PASSED  ] 1 test."))
        return {};
    return "at scale " + std::to_string(factor) + ":\n" + output.toStdString();
}

}  // namespace kelpo::viewer::test
