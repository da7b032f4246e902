#pragma once
// The rows of the computers window's list: a known host with its presence dot and caption, this
// computer's own host (dimmed), and an account computer not set up here with its "Get access…" button.
// They hold no state and change nothing; the window builds them from the models and sets each row's
// inputs again on every change, so a row stays in place while the models change.

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

#include "core/account/AccountRecords.hpp"
#include "core/session/ViewerPresence.hpp"
#include "core/trust/KnownHost.hpp"

class QLabel;
class QPushButton;

namespace kelpo::viewer {

/// A 10 by 10 circle filled with one colour, with a ring drawn inside its edge.
class PresenceDot final : public QWidget {
    Q_OBJECT
public:
    explicit PresenceDot(QColor fill, QColor ring = Qt::transparent, qreal ringWidth = 0, QWidget* parent = nullptr);
    QColor fill() const { return fill_; }
    QColor ring() const { return ring_; }
    qreal ringWidth() const { return ringWidth_; }
    QSize sizeHint() const override { return {10, 10}; }
    void setLook(QColor fill, QColor ring = Qt::transparent, qreal ringWidth = 0);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor ring_;
    qreal ringWidth_;
};

/// What a host row shows for a row state: dot fill, ring and caption. `accent` is the accent colour.
struct RowLook {
    QColor fill;
    QColor ring;
    qreal ringWidth = 0;
    QString caption;
};
RowLook rowLook(const ViewerPresence::Row& row, const QColor& accent);

class HostRow final : public QWidget {
    Q_OBJECT
public:
    HostRow(const KnownHost& host, std::optional<ViewerPresence::State> state, bool checked, bool canRequest,
            const std::optional<ViewerPresence::Session>& session, QWidget* parent = nullptr);
    /// Shows the row for new inputs.
    void set(const KnownHost& host, std::optional<ViewerPresence::State> state, bool checked, bool canRequest,
             const std::optional<ViewerPresence::Session>& session);
    /// Shows the row on the list's selection or off it.
    void setSelected(bool selected);
    PresenceDot* dot() const { return dot_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* captionLabel() const { return caption_; }

private:
    void applyColours();

    PresenceDot* dot_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* caption_ = nullptr;
    RowLook look_;
    bool session_ = false;
    bool selected_ = false;
};

class ThisComputerRow final : public QWidget {
    Q_OBJECT
public:
    explicit ThisComputerRow(const std::string& name, QWidget* parent = nullptr);
};

class AccountComputerRow final : public QWidget {
    Q_OBJECT
public:
    AccountComputerRow(const AccountComputer& computer, std::function<void()> request, QWidget* parent = nullptr);
    /// Shows the row for another state of the computer; its button then calls `request`.
    void set(const AccountComputer& computer, std::function<void()> request);
    PresenceDot* dot() const { return dot_; }
    QLabel* nameLabel() const { return name_; }
    QPushButton* button() const { return button_; }

private:
    PresenceDot* dot_ = nullptr;
    QLabel* name_ = nullptr;
    QPushButton* button_ = nullptr;
    std::function<void()> request_;
};

}  // namespace kelpo::viewer
