// Where a window opens: its designed place and size where they fit the
// screen's available area (the desktop less its panels), else moved, and if
// need be shrunk, into it, so that no part opens out of reach.
#pragma once

#include <QPoint>
#include <QRect>

namespace kit {

// The frame's rectangle, kept where area holds it whole; otherwise shrunk
// to at most area's size and moved the least distance that puts it inside.
QRect FitInto(const QRect& frame, const QRect& area);

// The available area of the screen that holds point, else of the primary
// screen; empty without a screen.
QRect AvailableArea(const QPoint& point);

} // namespace kit
