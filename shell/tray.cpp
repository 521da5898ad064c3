/*
 * Turns the tray items into a GTK menu and hands it to an AppIndicator, with each update replacing
 * the whole menu. Leaf entries carry their id as object data, and their signal callbacks reach the
 * stored handlers through a raw Impl pointer, so a handler can be set before or after the menu. A
 * hidden item at the end of the top menu turns the indicator's secondary activation into the
 * activation handler.
 */
#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shell {

// Signal callbacks keep this object's address, so it has to stay in one place while its menu can
// still emit.
struct IndicatorTray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // The hidden item the indicator's secondary activation activates.
    GtkWidget* activation_item = nullptr;
    std::function<void(const std::string&)> item_handler;
    std::function<void()> activation_handler;

    // Recurses for submenus. The menu returned has a floating reference: a parent entry takes a
    // nested one, and set_menu sinks the outermost. An entry with a submenu gets neither id nor
    // callback, so opening it reports nothing.
    GtkWidget* build(const std::vector<platform::TrayItem>& items) {
        GtkWidget* built = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(entry, item.enabled);
            if (!item.submenu.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build(item.submenu));
            } else {
                // The id is copied because the items need not outlive set_menu; GLib frees the
                // copy together with the entry.
                g_object_set_data_full(G_OBJECT(entry), "tiloma-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                                     auto* impl = static_cast<Impl*>(self);
                                     const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "tiloma-id"));
                                     if (impl->item_handler && id != nullptr) impl->item_handler(id);
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(built), entry);
        }
        return built;
    }
};

IndicatorTray::IndicatorTray(const std::string& id, const std::string& icon) : impl_(std::make_unique<Impl>()) {
    impl_->indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(impl_->indicator, "Tiloma");
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    (void)set_menu({});
}

// The target is cleared first, while the menu that contains it still exists; the menu reference
// goes last.
IndicatorTray::~IndicatorTray() {
    app_indicator_set_secondary_activate_target(impl_->indicator, nullptr);
    g_object_unref(impl_->indicator);
    if (impl_->menu != nullptr) g_object_unref(impl_->menu);
}

utils::Result<void> IndicatorTray::set_menu(const std::vector<platform::TrayItem>& items) {
    GtkWidget* menu = impl_->build(items);
    // The indicator needs an item to activate on its secondary activation;
    // it is never shown in the menu.
    GtkWidget* activation = gtk_menu_item_new();
    g_signal_connect(activation, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->activation_handler) impl->activation_handler();
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), activation);
    // Showing everything would reveal the activation item too, so it is hidden afterwards, not
    // before.
    gtk_widget_show_all(menu);
    gtk_widget_hide(activation);
    // Takes ownership of the floating menu, so that impl_->menu holds a reference of its own to
    // drop later.
    g_object_ref_sink(menu);
    // The old target belongs to the old menu, so it is detached before the swap. The new one is
    // set once its menu is in place, and the old menu is released last.
    app_indicator_set_secondary_activate_target(impl_->indicator, nullptr);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(impl_->indicator, activation);
    if (impl_->menu != nullptr) g_object_unref(impl_->menu);
    impl_->menu = menu;
    impl_->activation_item = activation;
    return {};
}

void IndicatorTray::on_item(std::function<void(const std::string& id)> handler) { impl_->item_handler = std::move(handler); }

void IndicatorTray::on_activation(std::function<void()> handler) { impl_->activation_handler = std::move(handler); }

}  // namespace shell
