// The applet in the panel, its two timers, the popup and the shared
// widget helpers.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "applet-widget.h"
#include "gnome-about.h"
#include "orlet.h"

#define TITLE_FONT "-adobe-times-medium-r-normal-*-*-100-*-*-p-*-iso8859-1"
#define SOUND_PATH_MAX 1024

namespace {

GList *pixmapDirectories = nullptr;

struct Checker {
  int (*check)(MailboxRecord *);
  int (*headers)(MailboxRecord *);
};

// By protocol code.
const Checker checkers[] = {
    {FILE_checkmail, FILE_getheaders},
    {POP3_checkmail, POP3_getheaders},
    {IMAP4_checkmail, IMAP4_getheaders},
    {MAILDIR_checkmail, MAILDIR_getheaders},
    {MH_checkmail, MH_getheaders},
};

GtkWidget *placeholderImage() {
  GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  if (!pixbuf) {
    fputs(_("Couldn't create replacement pixmap."), stderr);
    fputc('\n', stderr);
    exit(EXIT_FAILURE);
  }
  gdk_pixbuf_fill(pixbuf, 0);  // the one pixel is transparent
  GtkWidget *image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

void setLabel(MailboxRecord *record, const char *name, const char *text) {
  GtkWidget *label = lookup_widget(record->applet, name);
  if (label)
    gtk_label_set_text(GTK_LABEL(label), text);
}

void setStatusImage(MailboxRecord *record, GdkPixbuf *image) {
  GtkWidget *status = lookup_widget(record->applet, "StatusPixmap");
  if (status && image)
    gtk_image_set_from_pixbuf(GTK_IMAGE(status), image);
}

void fillPopupList(MailboxRecord *record) {
  GtkWidget *list = lookup_widget(record->popup, "PopupList");
  if (!list)
    return;
  GtkCList *clist = GTK_CLIST(list);
  gtk_clist_freeze(clist);
  gtk_clist_clear(clist);
  for (const HeaderRow &row : record->headers) {
    if (!row.number)
      break;
    char *text[4] = {toDisplayText(row.number), toDisplayText(row.from),
                     toDisplayText(row.subject), toDisplayText(row.date)};
    gtk_clist_append(clist, text);
    for (char *t : text)
      g_free(t);
  }
  gtk_clist_columns_autosize(clist);
  gtk_clist_thaw(clist);
}

gboolean isRealCrossing(GdkEventCrossing *event) {
  // Moving between the popup and its list's own windows is no crossing.
  return !event || event->detail != GDK_NOTIFY_INFERIOR;
}

int tagOf(guint tag) {
  return (int)tag;
}

}  // namespace

// --- widget helpers

void registerWidget(GtkWidget *top, const char *name, GtkWidget *widget) {
  gtk_widget_set_name(widget, name);
  g_object_set_data_full(G_OBJECT(top), name, g_object_ref(widget), g_object_unref);
}

// Where the images of the source tree are, when the program runs from its
// build tree: they stand in for installed images that are not there.
static const char *ownImages;

void useOwnImages(const char *directory) {
  ownImages = directory;
}

// The path, or the source tree's copy of an installed image that is missing.
static gchar *imagePath(const gchar *path) {
  static const char installed[] = ORLET_SHARE_DIR "/pixmaps/orlet/";
  const gchar *p = path;
  while (p[0] == '/' && p[1] == '/')
    p++;
  struct stat st;
  if (ownImages && strncmp(p, installed, sizeof installed - 1) == 0 && !strchr(p + sizeof installed - 1, '/') &&
      stat(path, &st) != 0)
    return g_strdup_printf("%s/%s", ownImages, p + sizeof installed - 1);
  return g_strdup(path);
}

GdkPixbuf *loadImage(const char *path) {
  GError *err = nullptr;
  gchar *file = imagePath(path);
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(file, &err);
  g_free(file);
  if (!pixbuf) {
    orlet_warning(_("Error loading pixmap file: %s"), path);
    g_error_free(err);
  }
  return pixbuf;
}

GtkWidget *lookup_widget(GtkWidget *widget, const gchar *name) {
  GtkWidget *found = nullptr;
  if (widget) {
    for (;;) {
      GtkWidget *parent = GTK_IS_MENU(widget) ? gtk_menu_get_attach_widget(GTK_MENU(widget))
                                              : gtk_widget_get_parent(widget);
      if (!parent)
        break;
      widget = parent;
    }
    found = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(widget), name));
  }
  if (!found)
    orlet_warning("Widget not found: %s", name);
  return found;
}

void add_pixmap_directory(const gchar *directory) {
  pixmapDirectories = g_list_prepend(pixmapDirectories, g_strdup(directory));
}

gchar *check_file_exists(const gchar *directory, const gchar *filename) {
  gchar *asked = g_strdup_printf("%s/%s", directory, filename);
  gchar *path = imagePath(asked);
  g_free(asked);
  struct stat st;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
    return path;
  g_free(path);
  return nullptr;
}

GtkWidget *create_pixmap(GtkWidget *widget, const gchar *filename) {
  (void)widget;
  if (!filename || !filename[0])
    return placeholderImage();
  gchar *found = nullptr;
  for (GList *dir = pixmapDirectories; dir && !found; dir = dir->next)
    found = check_file_exists(static_cast<const gchar *>(dir->data), filename);
  if (!found)
    found = check_file_exists("../pixmaps", filename);
  if (!found) {
    orlet_warning(_("Couldn't find pixmap file: %s"), filename);
    return placeholderImage();
  }
  GdkPixbuf *pixbuf = loadImage(found);
  g_free(found);
  if (!pixbuf)
    return placeholderImage();
  GtkWidget *image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

char *toDisplayText(const char *text) {
  if (!text)
    return g_strdup("");
  if (g_utf8_validate(text, -1, nullptr))
    return g_strdup(text);
  // Decoded header words are ISO-8859 bytes.
  char *utf8 = g_convert(text, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
  return utf8 ? utf8 : g_strdup("?");
}

const char *lastPathComponent(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char *fontToPango(const char *font) {
  if (!font || !*font)
    return nullptr;
  if (font[0] != '-') {
    PangoFontDescription *desc = pango_font_description_from_string(font);
    bool ok = pango_font_description_get_family(desc) != nullptr;
    pango_font_description_free(desc);
    return ok ? g_strdup(font) : nullptr;
  }
  // An X font name: -foundry-family-weight-slant-setwidth-style-pixels-
  // points-resx-resy-spacing-width-registry-encoding.
  gchar **f = g_strsplit(font + 1, "-", -1);
  char *result = nullptr;
  if (g_strv_length(f) == 14 && f[1][0]) {
    GString *s = g_string_new(strcmp(f[1], "*") == 0 ? "Sans" : f[1]);
    if (s->str[0])
      s->str[0] = g_ascii_toupper(s->str[0]);
    const char *weight = f[2];
    if (strcmp(weight, "bold") == 0)
      g_string_append(s, " Bold");
    else if (strcmp(weight, "demibold") == 0)
      g_string_append(s, " Semi-Bold");
    else if (strcmp(weight, "light") == 0)
      g_string_append(s, " Light");
    else if (strcmp(weight, "black") == 0)
      g_string_append(s, " Heavy");
    if (strcmp(f[3], "i") == 0)
      g_string_append(s, " Italic");
    else if (strcmp(f[3], "o") == 0)
      g_string_append(s, " Oblique");
    char *end = nullptr;
    long points = strtol(f[7], &end, 10);
    long pixels = strtol(f[6], nullptr, 10);
    if (f[7][0] != '*' && end && *end == '\0' && points > 0)
      g_string_append_printf(s, " %ld", (points + 5) / 10);
    else if (f[6][0] != '*' && pixels > 0)
      g_string_append_printf(s, " %ldpx", pixels);
    else
      g_string_append(s, " 10");
    result = g_string_free(s, FALSE);
  }
  g_strfreev(f);
  return result;
}

bool setWidgetFont(GtkWidget *widget, const char *font) {
  char *name = fontToPango(font);
  if (!name)
    return false;
  PangoFontDescription *desc = pango_font_description_from_string(name);
  gtk_widget_modify_font(widget, desc);
  pango_font_description_free(desc);
  g_free(name);
  return true;
}

// --- timers

void startPollTimer(MailboxRecord *record) {
  stopPollTimer(record);
  record->pollTimer = tagOf(g_timeout_add((guint)record->polltime * 1000, on_TimeoutPoll_event, record));
}

void startPollTimerIfStopped(MailboxRecord *record) {
  if (record->pollTimer == -1)
    startPollTimer(record);
}

void stopPollTimer(MailboxRecord *record) {
  if (record->pollTimer != -1) {
    g_source_remove((guint)record->pollTimer);
    record->pollTimer = -1;
  }
}

void startPopTimer(MailboxRecord *record) {
  stopPopTimer(record);
  record->popTimer = tagOf(g_timeout_add((guint)record->poptime * 1000, on_TimeoutPop_event, record));
}

void stopPopTimer(MailboxRecord *record) {
  if (record->popTimer != -1) {
    g_source_remove((guint)record->popTimer);
    record->popTimer = -1;
  }
}

// --- refresh, popup, sound

int refreshMailbox(MailboxRecord *record) {
  int result = CHECK_ERROR;
  if (record->protocol >= 0 && record->protocol < (int)G_N_ELEMENTS(checkers) && record->address) {
    const Checker &c = checkers[record->protocol];
    result = c.check(record);
    if (result != CHECK_ERROR)
      c.headers(record);
  }
  if (result == CHECK_ERROR) {
    setLabel(record, "MailNumberLabel", "--");
    return result;
  }
  fillPopupList(record);
  char count[16];
  if (record->count < 0)  // the header build failed after the check
    snprintf(count, sizeof count, "--");
  else if (record->count < 100)
    snprintf(count, sizeof count, "%.2d", record->count);
  else
    snprintf(count, sizeof count, "++");
  setLabel(record, "MailNumberLabel", count);
  setStatusImage(record, result == CHECK_EMPTY ? record->nomailImage : record->mailImage);
  return result;
}

void showPopup(MailboxRecord *record) {
  GtkWidget *popup = record->popup;
  gtk_widget_hide(popup);
  gtk_widget_show(popup);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(popup), &width, &height);
  int x = record->popupX >= 0 ? record->popupX : gdk_screen_width() - width + record->popupX;
  int y = record->popupY >= 0 ? record->popupY : gdk_screen_height() - height + record->popupY;
  gtk_window_move(GTK_WINDOW(popup), x, y);
}

void hidePopup(MailboxRecord *record) {
  if (record->popup)
    gtk_widget_hide(record->popup);
}

void rebuildPopup(MailboxRecord *record) {
  if (record->popup) {
    gtk_widget_hide(record->popup);
    gtk_widget_destroy(record->popup);
  }
  record->popup = create_Popup(record);
  record->popupShown = 0;
}

void playSound(MailboxRecord *record, bool wait) {
  if (!record->soundfile)
    return;
  char path[SOUND_PATH_MAX + 1];
  snprintf(path, sizeof path, "%s", record->soundfile);
  char program[] = "play";
  char *argv[] = {program, path, nullptr};
  GError *err = nullptr;
  gboolean ok;
  if (wait) {
    ok = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, nullptr, &err);
  } else {
    // Reaped by the spawn itself: no zombie per new mail.
    ok = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err);
  }
  if (!ok) {
    orlet_warning(_("Cannot play %s (%s)\n"), path, err->message);
    g_error_free(err);
  }
}

// --- the applet

GtkWidget *create_Applet(MailboxRecord *record, int orientation) {
  (void)orientation;  // the column layout serves every orientation
  GtkWidget *applet = applet_widget_new("orlet");
  if (!applet) {
    fputs(_("Can't create applet!\n"), stderr);
    exit(EXIT_FAILURE);
  }
  record->applet = applet;
  gtk_widget_set_name(applet, "Applet");
  g_object_set_data(G_OBJECT(applet), "Applet", applet);
  gnome_load_session(record);
  setDefaultParameters(record);

  GtkWidget *eventBox = gtk_event_box_new();
  registerWidget(applet, "AppletEventBox", eventBox);
  applet_widget_add(APPLET_WIDGET(applet), eventBox);

  GtkWidget *table = gtk_table_new(3, 3, FALSE);
  registerWidget(applet, "AppletTable", table);
  gtk_table_set_col_spacings(GTK_TABLE(table), 3);
  gtk_container_add(GTK_CONTAINER(eventBox), table);

  char *title = toDisplayText(record->title);
  GtkWidget *titleLabel = gtk_label_new(title);
  g_free(title);
  registerWidget(applet, "TitleLabel", titleLabel);
  if (!setWidgetFont(titleLabel, TITLE_FONT))
    fprintf(stderr, "Cannot load %s font\n", TITLE_FONT);
  gtk_table_attach(GTK_TABLE(table), titleLabel, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);

  GtkWidget *status = create_pixmap(applet, record->nomailPixmap);
  registerWidget(applet, "StatusPixmap", status);
  gtk_table_attach(GTK_TABLE(table), status, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 0, 0);

  GtkWidget *number = gtk_label_new(_("00"));
  registerWidget(applet, "MailNumberLabel", number);
  gtk_table_attach(GTK_TABLE(table), number, 0, 1, 2, 3, GTK_FILL, GTK_FILL, 0, 0);
  gtk_widget_show_all(eventBox);

  applet_widget_register_stock_callback(APPLET_WIDGET(applet), "AppletPropertiesMenu",
                                        GNOME_STOCK_MENU_PREF, _("Properties..."),
                                        on_Applet_PropertiesMenu_selection, record);
  applet_widget_register_stock_callback(APPLET_WIDGET(applet), "AppletAboutMenu",
                                        GNOME_STOCK_MENU_ABOUT, _("About..."),
                                        on_Applet_AboutMenu_selection, record);

  g_signal_connect(applet, "remove", G_CALLBACK(on_Applet_remove_event), record);
  g_signal_connect(eventBox, "button_press_event", G_CALLBACK(on_AppletEventBox_button_press_event), record);
  g_signal_connect(eventBox, "button_release_event", G_CALLBACK(on_AppletEventBox_button_release_event), record);
  g_signal_connect(applet, "change_orient", G_CALLBACK(on_Applet_change_orient), record);
  g_signal_connect(applet, "save_session", G_CALLBACK(gnome_save_session), record);

  gtk_widget_realize(applet);
  record->mailImage = loadImage(record->mailPixmap);
  record->nomailImage = loadImage(record->nomailPixmap);
  setStatusImage(record, record->nomailImage);
  return applet;
}

GtkWidget *create_Popup(MailboxRecord *record) {
  GtkWidget *popup = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_set_name(popup, "Popup");
  g_object_set_data(G_OBJECT(popup), "Popup", popup);
  gtk_window_set_title(GTK_WINDOW(popup), "Popup");
  gtk_container_set_border_width(GTK_CONTAINER(popup), 1);
  gtk_widget_set_events(popup, GDK_ALL_EVENTS_MASK);

  GtkWidget *vbox = gtk_vbox_new(FALSE, 0);
  registerWidget(popup, "PopupVBox", vbox);
  gtk_container_add(GTK_CONTAINER(popup), vbox);

  if (!record->noTitle) {
    char *title = toDisplayText(record->title);
    GtkWidget *label = gtk_label_new(title);
    g_free(title);
    registerWidget(popup, "PopupTitle", label);
    gtk_box_pack_start(GTK_BOX(vbox), label, FALSE, FALSE, 0);
  }

  int columns = record->noDate ? 3 : 4;
  GtkWidget *list = gtk_clist_new(columns);
  registerWidget(popup, "PopupList", list);
  gtk_box_pack_start(GTK_BOX(vbox), list, TRUE, TRUE, 0);
  gtk_clist_column_titles_show(GTK_CLIST(list));
  gtk_clist_set_shadow_type(GTK_CLIST(list), GTK_SHADOW_ETCHED_OUT);
  bool fontOk = setWidgetFont(list, record->font);

  const struct {
    const char *name;
    const char *text;
  } titles[] = {
      {"PopupListNumber", N_("#")},
      {"PopupListFrom", N_("From")},
      {"PopupListSubject", N_("Subject")},
      {"PopupListDate", N_("Date")},
  };
  for (int col = 0; col < columns; col++) {
    GtkWidget *label = gtk_label_new(_(titles[col].text));
    registerWidget(popup, titles[col].name, label);
    if (col == 1) {
      gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
      gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
    }
    if (fontOk)
      setWidgetFont(label, record->font);
    gtk_clist_set_column_widget(GTK_CLIST(list), col, label);
  }
  if (!fontOk)
    orlet_warning(_("Cannot load %s font\n"), record->font ? record->font : "");

  g_signal_connect(list, "button_press_event", G_CALLBACK(on_Popup_button_press_event), record);
  g_signal_connect(popup, "enter_notify_event", G_CALLBACK(on_Popup_enter_notify_event), record);
  g_signal_connect(popup, "leave_notify_event", G_CALLBACK(on_Popup_leave_notify_event), record);
  gtk_widget_show_all(vbox);
  return popup;
}

// --- handlers

gboolean on_TimeoutPoll_event(gpointer data) {
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  int tag = record->pollTimer;
  int result = refreshMailbox(record);
  if (result == CHECK_NEW && !record->noPopup) {
    showPopup(record);
    stopPollTimer(record);
    record->popupShown = 1;
    startPopTimer(record);
    if (!record->noSound)
      playSound(record, false);
  }
  // Keep this source only while it is still the poll timer.
  return record->pollTimer != -1 && record->pollTimer == tag;
}

gboolean on_TimeoutPop_event(gpointer data) {
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  record->popTimer = -1;  // this one-shot source ends with the return
  hidePopup(record);
  startPollTimerIfStopped(record);
  record->popupShown = 0;
  return FALSE;
}

gboolean on_AppletEventBox_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data) {
  (void)widget;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  // A double or triple click adds its own press: it is not a new click.
  if (event->type != GDK_BUTTON_PRESS)
    return FALSE;
  if (event->button != 1) {
    hidePopup(record);
    startPollTimer(record);
    record->popupShown = 0;
  } else if (record->popupShown) {
    hidePopup(record);
    stopPopTimer(record);
    startPollTimer(record);
    record->popupShown = 0;
  } else {
    hidePopup(record);
    int result = refreshMailbox(record);
    if (result == CHECK_NEW || (result == CHECK_UNCHANGED && record->count >= 1)) {
      showPopup(record);
      stopPollTimer(record);
      record->popupShown = 1;
    }
  }
  return FALSE;
}

gboolean on_AppletEventBox_button_release_event(GtkWidget *widget, GdkEventButton *event, gpointer data) {
  (void)widget;
  (void)event;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  if (record->popupShown)
    startPopTimer(record);
  return FALSE;
}

gboolean on_Popup_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data) {
  (void)widget;
  (void)event;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  record->popupShown = 0;
  hidePopup(record);
  stopPopTimer(record);
  startPollTimerIfStopped(record);
  return TRUE;
}

gboolean on_Popup_enter_notify_event(GtkWidget *widget, GdkEventCrossing *event, gpointer data) {
  (void)widget;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  if (isRealCrossing(event))
    stopPopTimer(record);
  return TRUE;
}

gboolean on_Popup_leave_notify_event(GtkWidget *widget, GdkEventCrossing *event, gpointer data) {
  (void)widget;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  if (isRealCrossing(event) && record->popupShown)
    startPopTimer(record);
  return TRUE;
}

void on_Applet_PropertiesMenu_selection(AppletWidget *applet, gpointer data) {
  (void)applet;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  hidePopup(record);
  record->popupShown = 0;
  gtk_widget_show(record->properties);
  gtk_window_present(GTK_WINDOW(record->properties));
  stopPollTimer(record);
  stopPopTimer(record);
}

void on_Applet_AboutMenu_selection(AppletWidget *applet, gpointer data) {
  (void)applet;
  (void)data;
  const gchar *authors[] = {"The orlet authors", nullptr};
  GtkWidget *about = gnome_about_new(
      _("orlet applet"), ORLET_VERSION, _("Copyright (C) the orlet authors"), authors,
      _("This program is free software under the GNU General Public License. "
        "Check mail periodically and display headers when new mail has arrived."),
      nullptr);
  gtk_widget_show(about);
}

void on_Applet_remove_event(GtkContainer *applet, GtkWidget *child, gpointer data) {
  (void)applet;
  (void)child;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  // Nothing may poll the freed record afterwards.
  stopPollTimer(record);
  stopPopTimer(record);
  releaseRecord(record);
}

void on_Applet_change_orient(GtkWidget *applet, int orient, gpointer data) {
  (void)applet;
  (void)orient;
  (void)data;
}
