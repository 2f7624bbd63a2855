// The panel applet library. There is no panel here: the applet widget is
// a small top-level window that stands in for the applet's place in the
// panel. Its right button menu holds the applet's items and
// "Remove from panel"; closing the window removes the applet.
//
// What the panel would send is available to tests as calls
// (applet_widget_panel_*), and to other processes through a FIFO named by
// the environment variable GNOME1_PANEL_CONTROL, one command a line:
//   save_session | change_orient N | remove | menu | activate ITEMNAME
#pragma once

#include <gtk/gtk.h>
#include <popt.h>

typedef enum {
  ORIENT_UP,
  ORIENT_DOWN,
  ORIENT_LEFT,
  ORIENT_RIGHT
} PanelOrientType;

struct AppletWidget {
  GtkWindow window;
  char *privcfgpath;  // this instance's private configuration prefix
  char *globcfgpath;  // the prefix shared by all instances
  GtkWidget *menu;
  GList *items;       // AppletMenuItem*
  GIOChannel *control;
  guint controlWatch;
  gboolean removed;
};

struct AppletWidgetClass {
  GtkWindowClass parent_class;
  void (*change_orient)(AppletWidget *applet, PanelOrientType orient);
  gboolean (*save_session)(AppletWidget *applet, const char *privcfgpath,
                           const char *globcfgpath);
};

GType applet_widget_get_type(void);
#define APPLET_TYPE_WIDGET (applet_widget_get_type())
#define APPLET_WIDGET(o) (G_TYPE_CHECK_INSTANCE_CAST((o), APPLET_TYPE_WIDGET, AppletWidget))
#define IS_APPLET_WIDGET(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), APPLET_TYPE_WIDGET))

typedef void (*AppletCallbackFunc)(AppletWidget *applet, gpointer data);

#define GNOME_STOCK_MENU_PREF "Menu_Preferences"
#define GNOME_STOCK_MENU_ABOUT "Menu_About"

// Parses the command line with the options table (popt, with --help,
// --usage and --version) and initialises the toolkit. Bad options and a
// display that cannot be opened end the program with status 1.
gboolean applet_widget_init(const char *app_id, const char *app_version,
                            int argc, char **argv,
                            const struct poptOption *options,
                            unsigned int flags, poptContext *return_ctx);
// The option part alone (no display needed). Returns 0, or -1 after
// printing the error.
int applet_widget_parse_options(const char *app_id, const char *app_version,
                                int argc, char **argv,
                                const struct poptOption *options);

GtkWidget *applet_widget_new(const char *goad_id);
void applet_widget_add(AppletWidget *applet, GtkWidget *widget);
void applet_widget_register_stock_callback(AppletWidget *applet,
                                           const char *name,
                                           const char *stock_type,
                                           const char *menutext,
                                           AppletCallbackFunc func,
                                           gpointer data);
// Asks the panel to save the session: "save_session" is emitted at once.
void applet_widget_sync_config(AppletWidget *applet);
void applet_widget_gtk_main(void);
void applet_widget_gtk_main_quit(void);
// TRUE once applet_widget_gtk_main_quit was called (also outside the loop).
gboolean applet_widget_quit_requested(void);

// The panel's side.
gboolean applet_widget_panel_save_session(AppletWidget *applet);
void applet_widget_panel_change_orient(AppletWidget *applet, PanelOrientType orient);
// Removes the applet: its child is taken out (GtkContainer "remove"), the
// window is destroyed and the main loop ends.
void applet_widget_panel_remove(AppletWidget *applet);
// Pops the applet's menu up and returns it.
GtkWidget *applet_widget_panel_menu(AppletWidget *applet);
// Runs the menu item registered under the name; FALSE when there is none.
gboolean applet_widget_panel_activate(AppletWidget *applet, const char *name);
