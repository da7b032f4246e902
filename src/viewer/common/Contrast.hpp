#pragma once
// Colour contrast as the accessibility guidelines measure it (WCAG 2 relative luminance and ratio).

#include <QColor>

namespace kelpo::viewer {

/// What shows when `colour` (maybe translucent) is drawn over the opaque `background`.
QColor over(const QColor& colour, const QColor& background);

/// The contrast ratio of two opaque colours: 1 (the same luminance) to 21 (black on white).
double contrast(const QColor& a, const QColor& b);

/// `colour` as it shows on `background`, darkened or lightened just enough to reach `ratio` against it;
/// unchanged (translucency kept) when it already does. It moves away from `avoid` first (the colour of
/// what else is drawn there), towards it only when the other way cannot reach the ratio.
QColor legibleOn(const QColor& colour, const QColor& background, const QColor& avoid, double ratio);

/// `text` as it shows on `background`, moved towards the background as far as it can while it keeps
/// `ratio` against it; as it shows when it has no more than that. Opaque.
QColor faded(const QColor& text, const QColor& background, double ratio);

}  // namespace kelpo::viewer
