/*
 * Builds the list rows from a dot, a symbol and two lines of text, and updates them in place. For
 * a known host, rowLook() turns the presence kind into colours and a caption, HostRow::set()
 * stores that look, and applyColours() adapts it to the selection. Selecting a row repeats only
 * the last step, so the stored look has to keep its unselected colours. An account computer's row
 * has no stored look: its set() writes straight to the widgets.
 */
#include "viewer/computers/HostRows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "viewer/common/Contrast.hpp"
#include "viewer/common/TextStyles.hpp"
#include "viewer/computers/ComputersIcons.hpp"
#include "viewer/computers/SheetParts.hpp"

namespace kelpo::viewer {
namespace {

// Works on its own copy of the colour and replaces the alpha it had.
QColor withAlpha(QColor color, qreal opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QLabel* styled(const QString& text, sheet::Style style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Host and computer names pass through here; as plain text, a name such as "<b>x</b>" is shown
    // literally and not as markup.
    label->setTextFormat(Qt::PlainText);
    sheet::setStyle(label, style);
    return label;
}

QLabel* headline(const QString& text, QWidget* parent) { return styled(text, sheet::Style::headline, parent); }
QLabel* caption(const QString& text, QWidget* parent) { return styled(text, sheet::Style::caption, parent); }

QLabel* symbol(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(computersIcon("desktopcomputer").pixmap(18, 18));
    return label;
}

/// The common frame: dot, symbol, then a stack of name and caption.
QHBoxLayout* rowLayout(QWidget* row, QWidget* dot, QLabel* icon, QLabel* name, QLabel* text) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(10);
    layout->addWidget(dot, 0, Qt::AlignVCenter);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(2);
    stack->addWidget(name);
    stack->addWidget(text);
    // The text takes all spare width, so a widget added to the returned layout afterwards, like
    // the access button, ends up at the right edge.
    layout->addLayout(stack, 1);
    return layout;
}

}  // namespace

PresenceDot::PresenceDot(QColor fill, QColor ring, qreal ringWidth, QWidget* parent)
    : QWidget(parent), fill_(fill), ring_(ring), ringWidth_(ringWidth) {
    // The size is fixed because paintEvent() draws with the same 10 by 10 measure.
    setFixedSize(10, 10);
}

void PresenceDot::setLook(QColor fill, QColor ring, qreal ringWidth) {
    // Rows are set again on every model change, mostly with the look they already have; this
    // avoids repainting for nothing.
    if (fill == fill_ && ring == ring_ && ringWidth == ringWidth_) return;
    fill_ = fill;
    ring_ = ring;
    ringWidth_ = ringWidth;
    update();
}

void PresenceDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawEllipse(QRectF(0, 0, 10, 10));
    // The width test matters: a QPen of width 0 still draws a one-pixel line, so a dot without a
    // ring would get one.
    if (ringWidth_ > 0 && ring_.alpha() > 0) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ring_, ringWidth_));
        // A pen is centred on its path, so the path moves in by half the width. With width 2 the
        // inset is 1 and the circle 8 wide; the stroke then reaches from 0 to 10 and is not
        // clipped.
        qreal inset = ringWidth_ / 2;
        painter.drawEllipse(QRectF(inset, inset, 10 - ringWidth_, 10 - ringWidth_));
    }
}

// Connected and paused use `accent` unchanged, which lets applyColours() recognise it by
// comparison. A tinted or translucent accent here would no longer match there.
RowLook rowLook(const ViewerPresence::Row& row, const QColor& accent) {
    using Kind = ViewerPresence::Row::Kind;
    const QColor clear = Qt::transparent;
    const QColor orange(255, 149, 0);
    switch (row.kind) {
    case Kind::connected: return {accent, clear, 0, QStringLiteral("Connected")};
    case Kind::paused:
        // A hollow ring in place of a filled dot: paused differs from connected by shape, with the
        // colour the same.
        return {clear, accent, 2,
                QStringLiteral("Connected \u2014 paused, ") + QString::fromStdString(row.pausedBy) +
                    QStringLiteral(" is using it")};
    // The same grey as an offline host, but as a thin ring, so a host still being checked does not
    // look offline.
    case Kind::checking: return {clear, withAlpha(Qt::gray, 0.35), 1, QStringLiteral("Checking\u2026")};
    case Kind::online: return {QColor(52, 199, 89), clear, 0, QStringLiteral("Online")};
    case Kind::offline: return {withAlpha(Qt::gray, 0.35), clear, 0, QStringLiteral("Offline")};
    case Kind::revoked:
        return {orange, clear, 0, QStringLiteral("No longer allowed \u2014 double-click to ask again")};
    case Kind::unpaired: return {orange, clear, 0, QStringLiteral("Not paired anymore \u2014 pair again")};
    }
    // Reached only by a value outside the cases above; the row then gets an empty caption.
    return {};
}

HostRow::HostRow(const KnownHost& host, std::optional<ViewerPresence::State> state, bool checked, bool canRequest,
                 const std::optional<ViewerPresence::Session>& session, QWidget* parent)
    : QWidget(parent) {
    // The parts start blank and set() fills them, so a new row and an updated one take the same
    // path.
    dot_ = new PresenceDot(Qt::transparent, Qt::transparent, 0, this);
    QLabel* icon = symbol(this);
    name_ = headline(QString(), this);
    caption_ = caption(QString(), this);
    rowLayout(this, dot_, icon, name_, caption_);
    set(host, state, checked, canRequest, session);
}

void HostRow::set(const KnownHost& host, std::optional<ViewerPresence::State> state, bool checked, bool canRequest,
                  const std::optional<ViewerPresence::Session>& session) {
    // Passes the palette's Highlight as the accent, the same role applyColours() compares with.
    // The look is kept so that a change of selection needs no presence inputs.
    look_ = rowLook(ViewerPresence::row(checked, state, canRequest, session), palette().color(QPalette::Highlight));
    session_ = session.has_value();
    name_->setText(QString::fromStdString(host.name));
    caption_->setText(look_.caption);
    applyColours();
}

// The flag outlives set(), so a selected row keeps its selection colours when the models change.
void HostRow::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    applyColours();
}

void HostRow::applyColours() {
    // The selection is drawn in the accent colour: on it, what is drawn in the accent (a connected dot,
    // a paused ring) and the texts take the selection's text colour. Any other dot or ring is darkened or
    // lightened until it shows against the selection as graphics must (3:1; 3.5:1 asked, as the
    // antialiased 1-point ring of a checking host shows lighter than its colour), away from the text
    // colour first, so an offline dot stays apart from a connected one.
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor onSelection = palette().color(QPalette::HighlightedText);
    auto shown = [&](const QColor& colour) {
        // A transparent colour means that the part is not drawn, and has to stay so on the
        // selection. A selected paused row thus keeps its clear fill while its ring turns to the
        // selection's text colour.
        if (!selected_ || colour.alpha() == 0) return colour;
        return colour == accent ? onSelection : legibleOn(colour, accent, onSelection, 3.5);
    };
    dot_->setLook(shown(look_.fill), shown(look_.ring), look_.ringWidth);
    sheet::setColour(name_, selected_ ? onSelection : palette().color(QPalette::WindowText));
    // The selection is tested before the session: a caption in the accent colour would vanish on a
    // selection of that colour.
    if (selected_) sheet::setColour(caption_, onSelection);
    else if (session_) sheet::setColour(caption_, accent);
    else sheet::setColour(caption_, textColour(palette(), TextStyle::secondary, QPalette::Base));
}

ThisComputerRow::ThisComputerRow(const std::string& name, QWidget* parent) : QWidget(parent) {
    // The dot is invisible but still takes its width, which keeps the name in line with those of
    // the other rows.
    auto* dot = new PresenceDot(Qt::transparent, Qt::transparent, 0, this);
    QLabel* icon = symbol(this);
    QLabel* title = headline(QString::fromStdString(name), this);
    QLabel* text = caption(QStringLiteral("This computer"), this);
    for (QLabel* label : {title, text}) setTextStyle(label, TextStyle::tertiary, QPalette::Base);
    // A disabled label draws its pixmap greyed, which dims the symbol to go with the dimmed texts.
    icon->setEnabled(false);
    rowLayout(this, dot, icon, title, text);
    setToolTip(QStringLiteral("You are on this computer: connect to it from your other devices."));
}

AccountComputerRow::AccountComputerRow(const AccountComputer& computer, std::function<void()> request, QWidget* parent)
    : QWidget(parent) {
    dot_ = new PresenceDot(Qt::transparent, Qt::transparent, 0, this);
    QLabel* icon = symbol(this);
    icon->setEnabled(false);
    name_ = headline(QString(), this);
    QLabel* text = caption(QStringLiteral("Not set up on this computer yet"), this);
    for (QLabel* label : {name_, text}) setTextStyle(label, TextStyle::secondary, QPalette::Base);
    QHBoxLayout* layout = rowLayout(this, dot_, icon, name_, text);
    button_ = new QPushButton(QStringLiteral("Get access\u2026"), this);
    button_->setAutoDefault(false);
    layout->addWidget(button_, 0, Qt::AlignVCenter);
    connect(button_, &QPushButton::clicked, this, [this] {
        // A copy: the request changes the models, whose redraw sets this row's request anew.
        std::function<void()> call = request_;
        // With an empty request the click does nothing; calling an empty std::function would
        // throw.
        if (call) call();
    });
    set(computer, std::move(request));
}

void AccountComputerRow::set(const AccountComputer& computer, std::function<void()> request) {
    // Fainter than a known host in the same state: the online green is at half opacity, and the
    // grey at 0.25 against 0.35. Leaving out the ring arguments resets the ring to none.
    dot_->setLook(computer.online ? withAlpha(QColor(52, 199, 89), 0.5) : withAlpha(Qt::gray, 0.25));
    name_->setText(QString::fromStdString(computer.name));
    // May run in the middle of a click on this row's button, replacing the very function that was
    // called; the click handler's copy keeps that one alive until it returns.
    request_ = std::move(request);
}

}  // namespace kelpo::viewer
