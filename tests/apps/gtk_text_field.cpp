// A GTK text field for the tests: one GtkEntry in a window, with GTK's own
// selection, copy, paste and word selection.
//   gtk_text_field
// On its output: "ready" once its window has the focus, "text <content>"
// after every change, and for each input line "where WORD" the line
// "at X1 X2 Y": the root coordinates of the start and end of WORD's first
// occurrence and of the text's middle line ("at -1 -1 -1" when absent).
// It ends when its input closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* window = nullptr;
GtkWidget* entry = nullptr;
bool announced = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
    if (!announced) say("ready");
    announced = true;
    return FALSE;
}

void on_changed(GtkEditable*, gpointer) { say(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(entry))); }

// The root x of a byte index of the text, and the root y of its line's middle.
void root_point(int index, int& x, int& y) {
    PangoLayout* layout = gtk_entry_get_layout(GTK_ENTRY(entry));
    // The layout's text may hold a pre-edit; our text has none.
    PangoRectangle at;
    pango_layout_index_to_pos(layout, index, &at);
    int offset_x = 0;
    int offset_y = 0;
    gtk_entry_get_layout_offsets(GTK_ENTRY(entry), &offset_x, &offset_y);
    int in_window_x = 0;
    int in_window_y = 0;
    gtk_widget_translate_coordinates(entry, window, offset_x + PANGO_PIXELS(at.x), offset_y + PANGO_PIXELS(at.y + at.height / 2),
                                     &in_window_x, &in_window_y);
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &origin_x, &origin_y);
    x = origin_x + in_window_x;
    y = origin_y + in_window_y;
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 ||
        g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    std::string request(line, length);
    g_free(line);
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
    if (request.rfind("where ", 0) == 0) {
        const std::string word = request.substr(6);
        const std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
        const auto found = text.find(word);
        if (found == std::string::npos || word.empty()) {
            say("at -1 -1 -1");
        } else {
            int x1 = 0, x2 = 0, y = 0;
            root_point(static_cast<int>(found), x1, y);
            root_point(static_cast<int>(found + word.size()), x2, y);
            say("at " + std::to_string(x1) + " " + std::to_string(x2) + " " + std::to_string(y));
        }
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "text field");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 80);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
