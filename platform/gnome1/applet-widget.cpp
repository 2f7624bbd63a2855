// The applet widget: a top-level window in place of the panel slot.

#include "applet-widget.h"

#include <fcntl.h>
#include <libintl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// Implements a GtkWindow subclass whose registered items can be run from its right button menu, by
// direct calls or by command lines read from a FIFO. These routes meet in the applet_widget_panel_
// functions, which emit signals, run callbacks or take the applet down. The item list is the
// lasting record, while the menu is a cache built on first use and dropped when an item is added.
// applet_widget_init must open the display before applet_widget_new can succeed. Removal sets a
// file-wide quit flag, so it also counts when it happens before the main loop starts.
struct AppletMenuItem {
  // The key for activation. This and the next two strings are owned by the item.
  char *name;
  char *stock;
  char *text;
  AppletCallbackFunc func;
  // Borrowed: passed to func as it is and never freed here, so it must live as long as the item
  // can be activated.
  gpointer data;
};

// SIGNAL_COUNT is not a signal; it gives the size of the id array.
enum { SIGNAL_CHANGE_ORIENT, SIGNAL_SAVE_SESSION, SIGNAL_COUNT };
guint appletSignals[SIGNAL_COUNT];
// Never reset once TRUE, so a later applet_widget_gtk_main returns at once.
gboolean quitRequested = FALSE;
// Only goes up, so two applets in one process never share a private prefix.
int instanceCount = 0;

// Stock names of the desktop library, and the toolkit's stock items.
const char *stockFor(const char *name) {
  static const struct {
    const char *desktop;
    const char *toolkit;
  } table[] = {
      {GNOME_STOCK_MENU_PREF, GTK_STOCK_PREFERENCES},
      {GNOME_STOCK_MENU_ABOUT, GTK_STOCK_ABOUT},
  };
  for (const auto &row : table)
    if (name && strcmp(name, row.desktop) == 0)
      return row.toolkit;
  // Names not in the table pass through unchanged, and null stays null, which buildMenu takes as
  // "no image".
  return name;
}

}  // namespace

// Generates the type registration and applet_widget_gobj_parent_class, and expects the init and
// class_init functions below under exactly these names.
G_DEFINE_TYPE(AppletWidget, applet_widget_gobj, GTK_TYPE_WINDOW)

GType applet_widget_get_type(void) {
  return applet_widget_gobj_get_type();
}

static void freeItem(gpointer p) {
  AppletMenuItem *item = static_cast<AppletMenuItem *>(p);
  g_free(item->name);
  g_free(item->stock);
  g_free(item->text);
  g_free(item);
}

// Runs once, when the last reference goes. The parent's finalize comes last because it leads to
// the instance itself being freed.
static void applet_widget_gobj_finalize(GObject *object) {
  AppletWidget *applet = APPLET_WIDGET(object);
  g_free(applet->privcfgpath);
  g_free(applet->globcfgpath);
  g_list_free_full(applet->items, freeItem);
  G_OBJECT_CLASS(applet_widget_gobj_parent_class)->finalize(object);
}

// GTK may run destroy more than once on an object, so each resource is tested and then cleared.
// The items and prefixes stay until finalize, for code that still holds a reference.
static void applet_widget_gobj_destroy(GtkObject *object) {
  AppletWidget *applet = APPLET_WIDGET(object);
  if (applet->controlWatch) {
    // The watch goes before the channel, so that onControl cannot be called for a widget being
    // taken down.
    g_source_remove(applet->controlWatch);
    applet->controlWatch = 0;
  }
  if (applet->control) {
    g_io_channel_shutdown(applet->control, FALSE, nullptr);
    g_io_channel_unref(applet->control);
    applet->control = nullptr;
  }
  if (applet->menu) {
    gtk_widget_destroy(applet->menu);
    applet->menu = nullptr;
  }
  GTK_OBJECT_CLASS(applet_widget_gobj_parent_class)->destroy(object);
}

static void applet_widget_gobj_class_init(AppletWidgetClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = applet_widget_gobj_finalize;
  GTK_OBJECT_CLASS(klass)->destroy = applet_widget_gobj_destroy;
  appletSignals[SIGNAL_CHANGE_ORIENT] = g_signal_new(
      "change_orient", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
      G_STRUCT_OFFSET(AppletWidgetClass, change_orient), nullptr, nullptr,
      g_cclosure_marshal_VOID__INT, G_TYPE_NONE, 1, G_TYPE_INT);
  // A handler returning TRUE ends the emission: the panel then does no
  // saving of its own.
  appletSignals[SIGNAL_SAVE_SESSION] = g_signal_new(
      "save_session", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(AppletWidgetClass, save_session), g_signal_accumulator_true_handled,
      nullptr, nullptr, G_TYPE_BOOLEAN, 2, G_TYPE_STRING, G_TYPE_STRING);
}

static void applet_widget_gobj_init(AppletWidget *applet) {
  applet->privcfgpath = nullptr;
  applet->globcfgpath = nullptr;
  applet->menu = nullptr;
  applet->items = nullptr;
  applet->control = nullptr;
  applet->controlWatch = 0;
  applet->removed = FALSE;
}

int applet_widget_parse_options(const char *app_id, const char *app_version,
                                int argc, char **argv,
                                const struct poptOption *options) {
  int showVersion = 0;
  std::vector<struct poptOption> table;
  // With null, textdomain only reports the current domain. The row below passes it to popt for
  // translating the program's help texts.
  const char *domain = textdomain(nullptr);
  table.push_back({nullptr, '\0', POPT_ARG_INTL_DOMAIN, const_cast<char *>(domain), 0, nullptr, nullptr});
  // Stops at the row where all three fields are empty. Rows without a name but with an argInfo,
  // such as included tables, are still copied.
  for (const struct poptOption *o = options; o && (o->longName || o->shortName || o->argInfo); o++)
    table.push_back(*o);
  table.push_back({"version", '\0', POPT_ARG_NONE, &showVersion, 0,
                   "Show the version of the program", nullptr});
  // This table brings --help and --usage; popt prints the text and exits by itself.
  table.push_back({nullptr, '\0', POPT_ARG_INCLUDE_TABLE, poptHelpOptions, 0, "Help options:", nullptr});
  table.push_back(POPT_TABLEEND);

  // The context keeps a pointer into the vector, so no row may be added after this point.
  poptContext ctx = poptGetContext(app_id, argc, const_cast<const char **>(argv), table.data(), 0);
  int rc;
  // The rows added here have val 0, so popt stores their arguments itself and has nothing to
  // report. The loop passes over any option that does return a value; -1 is the normal end and
  // anything lower is an error.
  while ((rc = poptGetNextOpt(ctx)) >= 0) {
  }
  if (rc < -1) {
    fprintf(stderr, "%s: %s: %s\n", app_id, poptBadOption(ctx, POPT_BADOPTION_NOALIAS),
            poptStrerror(rc));
    // Freed only after the message, since the name of the bad option is held by the context.
    poptFreeContext(ctx);
    return -1;
  }
  poptFreeContext(ctx);
  // Checked after the error test, so --version together with an unknown option reports the error.
  if (showVersion) {
    printf("%s %s\n", app_id, app_version);
    exit(0);
  }
  return 0;
}

gboolean applet_widget_init(const char *app_id, const char *app_version,
                            int argc, char **argv,
                            const struct poptOption *options,
                            unsigned int flags, poptContext *return_ctx) {
  (void)flags;
  // The toolkit's own options (--display, --sync...) go first, without
  // opening the display, so that --help works anywhere.
  gtk_parse_args(&argc, &argv);
  // Sees only what the toolkit left over. popt would reject --display as unknown if it had not
  // been removed above.
  if (applet_widget_parse_options(app_id, app_version, argc, argv, options) != 0)
    exit(1);
  if (return_ctx)
    *return_ctx = nullptr;
  // The checking form returns FALSE where gtk_init would end the program itself, which leaves room
  // for the message below.
  if (!gtk_init_check(&argc, &argv)) {
    // A display named by option comes before DISPLAY; with neither, the message ends in an empty
    // name.
    const char *display = gdk_get_display_arg_name();
    fprintf(stderr, "%s: cannot open display: %s\n", app_id,
            display ? display : (getenv("DISPLAY") ? getenv("DISPLAY") : ""));
    exit(1);
  }
  return TRUE;
}

// Goes through the lookup by name, so a click and an "activate" command take the same path.
static void onItemActivate(GtkMenuItem *mi, gpointer applet) {
  const char *name = static_cast<const char *>(g_object_get_data(G_OBJECT(mi), "applet-item"));
  if (name)
    applet_widget_panel_activate(APPLET_WIDGET(applet), name);
}

static GtkWidget *buildMenu(AppletWidget *applet) {
  GtkWidget *menu = gtk_menu_new();
  for (GList *l = applet->items; l; l = l->next) {
    AppletMenuItem *item = static_cast<AppletMenuItem *>(l->data);
    GtkWidget *mi = gtk_image_menu_item_new_with_label(item->text);
    const char *stock = stockFor(item->stock);
    // Without a stock name the entry shows its text alone.
    if (stock)
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(mi),
                                    gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU));
    gtk_widget_set_name(mi, item->name);
    // The entry has its own copy of the name, freed together with the entry.
    g_object_set_data_full(G_OBJECT(mi), "applet-item", g_strdup(item->name), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(onItemActivate), applet);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget *remove = gtk_image_menu_item_new_from_stock(GTK_STOCK_REMOVE, nullptr);
  gtk_menu_item_set_label(GTK_MENU_ITEM(remove), "Remove from panel");
  // Swapped, so the applet arrives as the first argument, as applet_widget_panel_remove expects.
  g_signal_connect_swapped(remove, "activate", G_CALLBACK(applet_widget_panel_remove), applet);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), remove);
  // Popping up shows the menu but not its entries, so they are shown here.
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(applet), nullptr);
  return menu;
}

// The menu is built on first use and kept until the applet is destroyed or another item is
// registered.
static GtkWidget *appletMenu(AppletWidget *applet) {
  if (!applet->menu)
    applet->menu = buildMenu(applet);
  return applet->menu;
}

// With duplicate names the first one registered runs. Names are compared with strcmp, so neither
// side may be null.
gboolean applet_widget_panel_activate(AppletWidget *applet, const char *name) {
  for (GList *l = applet->items; l; l = l->next) {
    AppletMenuItem *item = static_cast<AppletMenuItem *>(l->data);
    if (strcmp(item->name, name) == 0) {
      item->func(applet, item->data);
      // Leaves without touching the list again, because the callback may have changed it or
      // removed the applet.
      return TRUE;
    }
  }
  return FALSE;
}

static gboolean onPress(GtkWidget *widget, GdkEventButton *event, gpointer) {
  // Double and triple clicks have event types of their own and do not match. Other buttons return
  // FALSE and travel on.
  if (event->type == GDK_BUTTON_PRESS && event->button == 3) {
    gtk_menu_popup(GTK_MENU(appletMenu(APPLET_WIDGET(widget))), nullptr, nullptr, nullptr,
                   nullptr, event->button, event->time);
    return TRUE;
  }
  return FALSE;
}

static gboolean onDelete(GtkWidget *widget, GdkEvent *, gpointer) {
  applet_widget_panel_remove(APPLET_WIDGET(widget));
  // TRUE keeps GTK from destroying the window itself; the call above has already done so in the
  // required order.
  return TRUE;
}

static void runCommand(AppletWidget *applet, char *line) {
  // Trims in place, which also removes the line end that would defeat the exact comparisons.
  g_strstrip(line);
  if (strcmp(line, "save_session") == 0)
    applet_widget_panel_save_session(applet);
  else if (strncmp(line, "change_orient ", 14) == 0)
    applet_widget_panel_change_orient(applet, (PanelOrientType)atoi(line + 14));
  else if (strcmp(line, "remove") == 0)
    applet_widget_panel_remove(applet);
  else if (strcmp(line, "menu") == 0)
    applet_widget_panel_menu(applet);
  else if (strncmp(line, "activate ", 9) == 0)
    applet_widget_panel_activate(applet, line + 9);
  else if (*line)
    g_warning("panel: unknown command \"%s\"", line);
}

static gboolean onControl(GIOChannel *channel, GIOCondition, gpointer data) {
  AppletWidget *applet = APPLET_WIDGET(data);
  // A "remove" command destroys the window inside the loop. This reference keeps the struct alive
  // for the test of removed.
  g_object_ref(applet);
  for (;;) {
    char *line = nullptr;
    GIOStatus st = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    // Anything but a complete line ends the round, including "nothing more to read yet"; the watch
    // calls again when more arrives.
    if (st != G_IO_STATUS_NORMAL) {
      g_free(line);
      break;
    }
    runCommand(applet, line);
    g_free(line);
    // Destroying the applet has shut the channel down, so it must not be read again.
    if (applet->removed)
      break;
  }
  g_object_unref(applet);
  // Keeps the watch for later commands. After a removal it is already gone and the value no longer
  // matters.
  return TRUE;
}

// Returns null for an empty name or when no display is open, so callers have to check.
GtkWidget *applet_widget_new(const char *goad_id) {
  if (!goad_id || !*goad_id || !gdk_display_get_default())
    return nullptr;
  AppletWidget *applet = APPLET_WIDGET(g_object_new(APPLET_TYPE_WIDGET, "type", GTK_WINDOW_TOPLEVEL, nullptr));
  instanceCount++;
  // For "orlet" the first applet gets "/orlet_Applet_1/" and the second "/orlet_Applet_2/". The
  // number follows the order of creation, so an applet finds its saved settings again only when
  // created in the same place.
  applet->privcfgpath = g_strdup_printf("/%s_Applet_%d/", goad_id, instanceCount);
  applet->globcfgpath = g_strdup_printf("/%s/", goad_id);
  gtk_window_set_title(GTK_WINDOW(applet), goad_id);
  gtk_window_set_resizable(GTK_WINDOW(applet), FALSE);
  gtk_widget_add_events(GTK_WIDGET(applet), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(applet, "button_press_event", G_CALLBACK(onPress), nullptr);
  g_signal_connect(applet, "delete_event", G_CALLBACK(onDelete), nullptr);
  const char *control = getenv("GNOME1_PANEL_CONTROL");
  if (control && *control) {
    // Opening for reading and writing keeps a write end open here, so the FIFO does not report end
    // of file whenever a writer leaves. O_NONBLOCK keeps reads from stalling the main loop.
    int fd = open(control, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // The applet goes on without remote control.
      g_warning("panel: cannot open %s", control);
    } else {
      applet->control = g_io_channel_unix_new(fd);
      g_io_channel_set_close_on_unref(applet->control, TRUE);
      // A null encoding passes the bytes through without a UTF-8 check.
      g_io_channel_set_encoding(applet->control, nullptr, nullptr);
      g_io_channel_set_flags(applet->control, G_IO_FLAG_NONBLOCK, nullptr);
      // Holds no reference to the applet; the destroy handler takes the watch away in time.
      applet->controlWatch = g_io_add_watch(applet->control, G_IO_IN, onControl, applet);
    }
  }
  return GTK_WIDGET(applet);
}

void applet_widget_add(AppletWidget *applet, GtkWidget *widget) {
  // A window holds a single child, and this is the one applet_widget_panel_remove takes out.
  gtk_container_add(GTK_CONTAINER(applet), widget);
}

void applet_widget_register_stock_callback(AppletWidget *applet, const char *name,
                                           const char *stock_type, const char *menutext,
                                           AppletCallbackFunc func, gpointer data) {
  // The strings are copied but data is kept as a bare pointer. Names are not checked for
  // duplicates.
  AppletMenuItem *item = g_new0(AppletMenuItem, 1);
  item->name = g_strdup(name);
  item->stock = g_strdup(stock_type);
  item->text = g_strdup(menutext);
  item->func = func;
  item->data = data;
  applet->items = g_list_append(applet->items, item);
  if (applet->menu) {  // rebuilt with the new item on the next popup
    gtk_widget_destroy(applet->menu);
    applet->menu = nullptr;
  }
}

void applet_widget_sync_config(AppletWidget *applet) {
  applet_widget_panel_save_session(applet);
}

void applet_widget_gtk_main(void) {
  // A quit asked for before the loop began would otherwise be lost, and gtk_main would run on.
  if (!quitRequested)
    gtk_main();
}

void applet_widget_gtk_main_quit(void) {
  // Set even when no loop is running; gtk_main_quit may only be called inside one, hence the test
  // of the level.
  quitRequested = TRUE;
  if (gtk_main_level() > 0)
    gtk_main_quit();
}

gboolean applet_widget_quit_requested(void) {
  return quitRequested;
}

gboolean applet_widget_panel_save_session(AppletWidget *applet) {
  // Stays FALSE when no handler claims the save. The handlers have finished by the time
  // g_signal_emit returns.
  gboolean handled = FALSE;
  g_signal_emit(applet, appletSignals[SIGNAL_SAVE_SESSION], 0, applet->privcfgpath,
                applet->globcfgpath, &handled);
  return handled;
}

void applet_widget_panel_change_orient(AppletWidget *applet, PanelOrientType orient) {
  g_signal_emit(applet, appletSignals[SIGNAL_CHANGE_ORIENT], 0, (int)orient);
}

void applet_widget_panel_remove(AppletWidget *applet) {
  // Closing the window, the menu entry and the FIFO all lead here; the flag makes a repeated or
  // nested call do nothing.
  if (applet->removed)
    return;
  applet->removed = TRUE;
  // The child leaves before the window is destroyed, so the container's "remove" signal is sent
  // while the applet is still whole.
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(applet));
  if (child)
    gtk_container_remove(GTK_CONTAINER(applet), child);
  // Unless someone holds a reference the struct may be gone after this, so nothing below uses it.
  gtk_widget_destroy(GTK_WIDGET(applet));
  applet_widget_gtk_main_quit();
}

GtkWidget *applet_widget_panel_menu(AppletWidget *applet) {
  GtkWidget *menu = appletMenu(applet);
  // Button 0 says that no mouse press opened the menu. The returned menu still belongs to the
  // applet.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
  return menu;
}
