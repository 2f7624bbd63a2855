// The desktop library's About box.
#pragma once

#include <gtk/gtk.h>

// Declares the one call that builds an About box and hands back its widget.
GtkWidget *gnome_about_new(const gchar *title, const gchar *version,
                           const gchar *copyright, const gchar **authors,
                           const gchar *comments, const gchar *logo);
