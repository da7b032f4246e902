/*
 * Turns window events and timed snapshots into single lines of text for a writer callback. A
 * filter on the application object sees events before their receivers do, narrows them to the
 * application's own windows and lets every event continue. Censuses run from timers and share the
 * same formatting helpers and window test, so both kinds of line describe a window alike.
 */
#include "viewer/app/WindowDiagnostics.hpp"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <charconv>

namespace kelpo::viewer {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

std::string frameText(const QWidget& window) {
    QRect frame = window.frameGeometry();
    return "{{" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + "}, {" + std::to_string(frame.width()) +
           ", " + std::to_string(frame.height()) + "}}";
}

std::string title(const QWidget& window) { return window.windowTitle().toStdString(); }

/// Windows of the application as the diagnostics count them: no menus, tool tips or other popups.
bool isApplicationWindow(const QWidget& widget) {
    // Menus and tool tips are top-level widgets too, so isWindow() alone would let them through;
    // the type check below sorts them out.
    if (!widget.isWindow()) return false;
    Qt::WindowType type = widget.windowType();
    return type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet;
}

}  // namespace

WindowDiagnostics::WindowDiagnostics(Writer writer, QObject* parent) : QObject(parent), writer_(std::move(writer)) {
    qApp->installEventFilter(this);
}

std::string WindowDiagnostics::decimal(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Without a precision, to_chars gives the shortest text that reads back as the same value. So
    // 2.0 arrives as "2" and becomes "2.0", 0.5 stays "0.5", and text with an exponent is left
    // alone. The digit test keeps ".0" off infinity and NaN.
    if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("0123456789") != std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string WindowDiagnostics::windowLine(const QWidget& window, const std::string& event) {
    bool visible = window.isVisible();
    int level = window.windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? 3 : 0;
    // Both visible and onActiveSpace are written from the one visibility value.
    return "window \"" + title(window) + "\" " + event + ": visible=" + flag(visible) + " onActiveSpace=" + flag(visible) +
           " frame=" + frameText(window) + " alpha=" + decimal(window.windowOpacity()) + " level=" + std::to_string(level);
}

std::string WindowDiagnostics::censusLine(double delay) {
    std::string entries;
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Hidden windows are counted as well; only the kind of window decides.
        if (!isApplicationWindow(*window)) continue;
        if (count++ > 0) entries += "; ";
        bool visible = window->isVisible();
        entries += "\"" + title(*window) + "\" visible=" + flag(visible) + " onActiveSpace=" + flag(visible) +
                   " frame=" + frameText(*window);
    }
    return "after " + decimal(delay) + "s: " + std::to_string(count) + " windows: " + entries;
}

void WindowDiagnostics::scheduleCensuses(const QList<double>& delays) {
    for (double delay : delays) {
        // Seconds become whole milliseconds, 0.5 giving 500. With this object as context, a census
        // still pending when it is destroyed does not run.
        QTimer::singleShot(static_cast<int>(delay * 1000), this, [this, delay] { writer_(censusLine(delay)); });
    }
}

void WindowDiagnostics::logEvent(QWidget& window, const char* event) { writer_(windowLine(window, event)); }

bool WindowDiagnostics::eventFilter(QObject* watched, QEvent* event) {
    // This test is what makes the static_cast below valid, as the filter also receives events of
    // objects that are not widgets.
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (!isApplicationWindow(*widget)) return false;
    switch (event->type()) {
        case QEvent::WindowActivate:
            logEvent(*widget, "became key");
            break;
        case QEvent::Close:
            // The filter runs before the window handles the event, so the line is written even if
            // the window then refuses to close.
            logEvent(*widget, "will close");
            break;
        case QEvent::WindowStateChange:
            // The same event reports restoring and maximizing, which are not logged.
            if (widget->isMinimized()) logEvent(*widget, "minimized");
            break;
        case QEvent::Move:
            // Moves made while a window is still hidden, such as its placement before the first
            // show, are left out.
            if (widget->isVisible()) logEvent(*widget, "moved");
            break;
        case QEvent::Show:
        case QEvent::Hide: {
            auto* dialog = qobject_cast<QDialog*>(widget);
            // The owner is the top-level window around the parent, since a dialog's parent may be
            // a widget deep inside it.
            QWidget* owner = widget->parentWidget() ? widget->parentWidget()->window() : nullptr;
            if (dialog && owner && widget->windowModality() == Qt::WindowModal) {
                logEvent(*owner, event->type() == QEvent::Show ? "sheet begins" : "sheet ended");
            }
            logEvent(*widget, "occlusion changed");
            // A window can be shown many times; the set keeps it to one screenChanged connection,
            // so a change of screen gives one line. The native handle is needed because the signal
            // belongs to QWindow.
            if (event->type() == QEvent::Show && widget->windowHandle() && !screenWatched_.contains(widget)) {
                screenWatched_.insert(widget);
                QPointer<QWidget> guarded(widget);
                connect(widget->windowHandle(), &QWindow::screenChanged, this, [this, guarded] {
                    if (guarded) logEvent(*guarded, "changed screen");
                });
                // The pointer serves only as a key here and is not dereferenced. Removing it lets
                // a later widget at the same address be watched.
                connect(widget, &QObject::destroyed, this, [this, widget] { screenWatched_.remove(widget); });
            }
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace kelpo::viewer
