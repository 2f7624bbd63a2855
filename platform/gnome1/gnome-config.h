// Configuration keys of the desktop library, kept in files under the
// user's home directory: "/file/section/key" names key "key" of section
// "section" in ~/.gnome/file, or in ~/.gnome_private/file for the
// private calls (that directory is 0700, its files 0600).
// A path may end in "=default": the text returned when the key is absent.
#pragma once

#include <glib.h>

void gnome_config_push_prefix(const char *path);
void gnome_config_pop_prefix(void);

// Results are owned by the caller (g_free). *def, when given, is set to
// TRUE when the key was absent and the default was used.
char *gnome_config_get_string_with_default(const char *path, gboolean *def);
int gnome_config_get_int_with_default(const char *path, gboolean *def);
char *gnome_config_private_get_string_with_default(const char *path, gboolean *def);
int gnome_config_private_get_int_with_default(const char *path, gboolean *def);

void gnome_config_set_string(const char *path, const char *value);
void gnome_config_set_int(const char *path, int value);
void gnome_config_private_set_string(const char *path, const char *value);
void gnome_config_private_set_int(const char *path, int value);

// Writes every changed file; FALSE when one could not be written.
gboolean gnome_config_sync(void);
// Forgets every cached file (changes not synced are dropped).
void gnome_config_drop_all(void);
