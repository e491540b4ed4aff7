// Test helper on an X display: finds a shown top-level window by its exact
// title and closes it as a window manager does when its close button is
// clicked (WM_DELETE_WINDOW), or saves a picture of it, or prints where it is.
//
//   xwindow close TITLE [SECONDS]
//   xwindow grab TITLE OUT.png [SECONDS]
//   xwindow grabscreen TITLE OUT.png [SECONDS]   the screen around it too
//   xwindow geometry TITLE [SECONDS]
//
// Waits up to SECONDS (default 30) for the window. Exit 0 done, 1 no such
// window in time, 2 usage or display error.
#include <xcb/xcb.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives one X connection through blocking request and reply pairs. main checks the arguments,
// opens the connection, picks the root window of the display's screen and polls the window tree
// from there until a title matches. The window id found then goes to the closing, grabbing or
// geometry step, whose result becomes the exit code. The helpers share this connection, so it must
// be open before any of them runs, and they free the replies they receive with free, as xcb
// requires.
xcb_connection_t* conn = nullptr;

// The 0 passed for only_if_exists makes the server create a missing atom, so XCB_ATOM_NONE comes
// back only when the request itself fails.
xcb_atom_t Atom(const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// Reads at most 4096 four-byte units, that is 16 KiB. A missing property, a failed request or a
// value of another type gives an empty string, which Find takes as having no such name.
std::string Property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type)
{
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, property, type, 0, 4096), nullptr);
    std::string s;
    if (r && r->type == type)
        s.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return s;
}

bool Viewable(xcb_window_t w)
{
    xcb_get_window_attributes_reply_t* r =
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr);
    const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    return v;
}

// Searches depth first, testing a window before its descendants. It has to go below the root's
// direct children because a window manager may reparent a client window into a frame of its own. A
// match that is not viewable doesn't end the search, which carries on among its children and
// siblings.
xcb_window_t Find(xcb_window_t parent, const std::string& title, xcb_atom_t netName, xcb_atom_t utf8)
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, parent), nullptr);
    // A window can vanish between being listed and being queried; its branch then counts as empty.
    if (!tree)
        return XCB_WINDOW_NONE;
    std::vector<xcb_window_t> kids(xcb_query_tree_children(tree),
                                   xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (xcb_window_t w : kids) {
        std::string name = Property(w, netName, utf8);
        // _NET_WM_NAME wins when it is set; the older WM_NAME is read only if that is missing or
        // empty.
        if (name.empty())
            name = Property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        if (name == title && Viewable(w))
            return w;
        if (xcb_window_t found = Find(w, title, netName, utf8))
            return found;
    }
    return XCB_WINDOW_NONE;
}

// The deadline is tested after a search, so even with 0 seconds the tree is searched once.
xcb_window_t WaitFor(xcb_window_t root, const std::string& title, int seconds)
{
    const xcb_atom_t netName = Atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom("UTF8_STRING");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (xcb_window_t w = Find(root, title, netName, utf8))
            return w;
        if (std::chrono::steady_clock::now() > end)
            return XCB_WINDOW_NONE;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int Close(xcb_window_t w)
{
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = Atom("WM_PROTOCOLS");
    ev.data.data32[0] = Atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    xcb_send_event(conn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    // A round trip, so that the server has sent it on before we disconnect.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    return 0;
}

// A window's own geometry is relative to its parent, so the position comes from translating its
// corner (0, 0) to root coordinates. The outputs are set only when both replies arrive.
bool Geometry(xcb_window_t root, xcb_window_t w, int& x, int& y, int& width, int& height)
{
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, root, 0, 0), nullptr);
    const bool ok = g && t;
    if (ok) {
        x = t->dst_x;
        y = t->dst_y;
        width = g->width;
        height = g->height;
    }
    std::free(g);
    std::free(t);
    return ok;
}

// The window's pixels; with a margin, the screen's around it too, with
// whatever shows over it there (a tooltip, a dialog).
int Grab(xcb_window_t root, xcb_window_t w, const char* out, int margin = -1)
{
    int x, y, width, height;
    if (!Geometry(root, w, x, y, width, height))
        return 2;
    xcb_window_t from = w;
    int left = 0, top = 0;
    if (margin >= 0) {
        int rx, ry, rw, rh;
        if (!Geometry(root, root, rx, ry, rw, rh))
            return 2;
        from = root;
        // Clips the widened rectangle to the root window. With x 100, width 400, margin 160 and a
        // root 1920 wide, left is 0 and the width is min(1920, 660) - 0 = 660.
        left = std::max(0, x - margin);
        top = std::max(0, y - margin);
        width = std::min(rw, x + width + margin) - left;
        height = std::min(rh, y + height + margin) - top;
    }
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, from, static_cast<int16_t>(left), static_cast<int16_t>(top),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (!img || img->depth < 24) {
        std::fprintf(stderr, "xwindow: cannot read the window's pixels\n");
        std::free(img);
        return 2;
    }
    // Taking the row size from the data length includes any padding the server adds to rows.
    const int stride = xcb_get_image_data_length(img) / height;
    // QImage only wraps the reply's buffer here, so the deep copy must be made before the reply is
    // freed.
    const QImage picture = QImage(xcb_get_image_data(img), width, height, stride, QImage::Format_RGB32).copy();
    std::free(img);
    if (!picture.save(QString::fromLocal8Bit(out), "PNG")) {
        std::fprintf(stderr, "xwindow: cannot write %s\n", out);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string verb = argc > 2 ? argv[1] : "";
    // Both the smallest valid argc and the index of the optional SECONDS: "grab T o.png 5" has
    // argc 5, and argv[4] is "5".
    const int args = verb == "grab" || verb == "grabscreen" ? 4 : 3;
    if ((verb != "close" && verb != "grab" && verb != "grabscreen" && verb != "geometry") || argc < args ||
        argc > args + 1) {
        std::fprintf(stderr, "usage: xwindow close|geometry TITLE [SECONDS] | grab|grabscreen TITLE OUT.png "
                             "[SECONDS]\n");
        return 2;
    }
    const int seconds = argc > args ? std::atoi(argv[args]) : 30;
    int screenNo = 0;
    conn = xcb_connect(nullptr, &screenNo);
    // xcb_connect returns a connection object even on failure, so the error has to be asked for.
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "xwindow: cannot open the display\n");
        return 2;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNo; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;

    const xcb_window_t w = WaitFor(root, argv[2], seconds);
    int rc = 1;
    if (!w) {
        std::fprintf(stderr, "xwindow: no window \"%s\" shown within %d s\n", argv[2], seconds);
    } else if (verb == "close") {
        rc = Close(w);
    } else if (verb == "grab") {
        rc = Grab(root, w, argv[3]);
    } else if (verb == "grabscreen") {
        rc = Grab(root, w, argv[3], 160);
    } else {
        int x, y, width, height;
        rc = Geometry(root, w, x, y, width, height) ? 0 : 2;
        if (rc == 0)
            std::printf("%d %d %d %d\n", x, y, width, height);
    }
    xcb_disconnect(conn);
    return rc;
}
