// The About box over the toolkit's about dialog.

#include "gnome-about.h"

// Builds an about dialog from the caller's texts and an optional logo file, and returns it without
// showing it. The dialog destroys itself on any response, so a caller must not use the pointer
// after that.
static void onResponse(GtkDialog *dialog, gint, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkWidget *gnome_about_new(const gchar *title, const gchar *version,
                           const gchar *copyright, const gchar **authors,
                           const gchar *comments, const gchar *logo) {
  GtkWidget *about = gtk_about_dialog_new();
  GtkAboutDialog *dialog = GTK_ABOUT_DIALOG(about);
  gtk_window_set_title(GTK_WINDOW(about), title);
  gtk_about_dialog_set_program_name(dialog, title);
  gtk_about_dialog_set_version(dialog, version);
  gtk_about_dialog_set_copyright(dialog, copyright);
  gtk_about_dialog_set_authors(dialog, authors);
  gtk_about_dialog_set_comments(dialog, comments);
  if (logo && *logo) {
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(logo, nullptr);
    if (pixbuf) {
      gtk_about_dialog_set_logo(dialog, pixbuf);
      // The dialog holds its own reference to the logo, so the one from loading is given up here.
      g_object_unref(pixbuf);
    }
  }
  g_signal_connect(about, "response", G_CALLBACK(onResponse), nullptr);
  return about;
}
