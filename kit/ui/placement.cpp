/*
 * Finds a screen's usable area and fits a window's frame into an area; an empty area leaves the
 * frame as it is.
 */
#include "kit/ui/placement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace kit {

QRect FitInto(const QRect& frame, const QRect& area)
{
    if (area.isEmpty() || area.contains(frame))
        return frame;
    // Shrunk first, so clamp's upper bound can't fall below its lower one.
    QRect r(frame.topLeft(), frame.size().boundedTo(area.size()));
    r.moveLeft(std::clamp(r.left(), area.left(), area.right() - r.width() + 1));
    r.moveTop(std::clamp(r.top(), area.top(), area.bottom() - r.height() + 1));
    return r;
}

QRect AvailableArea(const QPoint& point)
{
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace kit
