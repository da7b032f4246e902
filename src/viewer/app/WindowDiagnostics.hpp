#pragma once
// Window diagnostics for the viewer log: one line per window event of the application's windows, and
// censuses of every window at fixed delays after launch.

#include <QObject>
#include <QSet>
#include <functional>
#include <string>

class QWidget;

namespace kelpo::viewer {

class WindowDiagnostics : public QObject {
    Q_OBJECT
public:
    using Writer = std::function<void(const std::string&)>;

    /// Watches every window of the application and writes its lines through `writer`.
    explicit WindowDiagnostics(Writer writer, QObject* parent = nullptr);

    /// Schedules censuses `delays` seconds from now (0.5, 2.0 and 5.0 at launch).
    void scheduleCensuses(const QList<double>& delays);

    /// "window "TITLE" EVENT: visible=… onActiveSpace=… frame={{x, y}, {w, h}} alpha=… level=…".
    static std::string windowLine(const QWidget& window, const std::string& event);
    /// "after Ds: N windows: "TITLE" visible=… onActiveSpace=… frame=…; …".
    static std::string censusLine(double delay);
    /// A number as its shortest decimal text with at least one fractional digit ("1.0", "0.5").
    static std::string decimal(double value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void logEvent(QWidget& window, const char* event);

    Writer writer_;
    QSet<QObject*> screenWatched_;
};

}  // namespace kelpo::viewer
