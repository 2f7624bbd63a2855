// Configuration keys over GKeyFile files, cached until dropped.

#include "gnome-config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Reads and writes text and integer keys in GKeyFile files under the user's home directory. A
// path, completed by the innermost prefix, is split into file, section and key; the file is loaded
// on first use and then served from a shared cache. Setters change just the cached copy and mark
// it dirty, so nothing reaches the disk until gnome_config_sync, and gnome_config_drop_all
// discards what was not synced. The prefix stack and the cache are process-wide and take no lock,
// so calls must come from one thread at a time.
struct ConfigFile {
  GKeyFile *keys;
  bool dirty;
  bool broken;  // present but unreadable: never overwritten
};

std::vector<std::string> prefixes;
std::map<std::string, ConfigFile> files;  // by full file path

struct KeyPath {
  std::string file;  // full path of the file
  std::string section;
  std::string key;
  std::string defaultText;
  bool hasDefault = false;
};

std::string configDir(bool priv) {
  // HOME as it is now (the toolkit caches its first value).
  const char *home = getenv("HOME");
  if (!home || !*home)
    home = g_get_home_dir();
  return std::string(home) + (priv ? "/.gnome_private" : "/.gnome");
}

// Splits "/file/section/key=default" (after the prefix) into its parts.
// Empty, "." and ".." components are refused so that a key never names a
// file outside the configuration directory.
bool splitPath(const char *path, bool priv, KeyPath *out) {
  std::string full;
  // The prefix is joined as plain text, so it must bring its own closing slash: "/app/win/" and
  // "width=80" give "/app/win/width=80".
  if (path[0] != '/' && !prefixes.empty())
    full = prefixes.back();
  full += path;
  // The default is cut off before the split, so it may hold slashes, and it is kept even when the
  // path is then refused.
  size_t eq = full.find('=');
  if (eq != std::string::npos) {
    out->defaultText = full.substr(eq + 1);
    out->hasDefault = true;
    full.resize(eq);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos)
      slash = full.size();
    std::string part = full.substr(start, slash - start);
    if (!part.empty())
      parts.push_back(part);
    start = slash + 1;
  }
  if (parts.size() < 2)
    return false;
  for (const std::string &p : parts)
    if (p == "." || p == "..")
      return false;
  out->key = parts.back();
  parts.pop_back();
  // From "/app/win/width" come key "width", section "win" and file "app"; "/app/width" has no
  // section part and falls to "Default". Further leading parts become subdirectories.
  if (parts.size() == 1) {
    out->section = "Default";
  } else {
    out->section = parts.back();
    parts.pop_back();
  }
  std::string file = configDir(priv);
  for (const std::string &p : parts)
    file += "/" + p;
  out->file = file;
  return true;
}

ConfigFile *openFile(const std::string &path) {
  auto it = files.find(path);
  if (it != files.end())
    return &it->second;
  ConfigFile cf{g_key_file_new(), false, false};
  GError *err = nullptr;
  if (!g_key_file_load_from_file(cf.keys, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &err)) {
    // A missing file is normal and starts as an empty set of keys; other errors, such as a syntax
    // error, mark the file so that sync leaves it alone.
    if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_warning("Cannot read configuration file %s (%s); it will not be changed",
                path.c_str(), err->message);
      cf.broken = true;
    }
    g_error_free(err);
  }
  // The map takes over cf.keys with the copied struct. Map nodes do not move, so the returned
  // pointer holds until gnome_config_drop_all clears the cache.
  return &files.emplace(path, cf).first->second;
}

char *getString(const char *path, gboolean *def, bool priv) {
  KeyPath kp;
  char *value = nullptr;
  if (splitPath(path, priv, &kp)) {
    ConfigFile *cf = openFile(kp.file);
    value = g_key_file_get_string(cf->keys, kp.section.c_str(), kp.key.c_str(), nullptr);
  }
  if (def)
    *def = value == nullptr;
  if (value == nullptr && kp.hasDefault)
    value = g_strdup(kp.defaultText.c_str());
  return value;
}

int getInt(const char *path, gboolean *def, bool priv) {
  gboolean usedDefault = TRUE;
  char *text = getString(path, &usedDefault, priv);
  long value = 0;
  if (text) {
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    // A stored value that is not a whole number counts as absent.
    if (!usedDefault && (end == text || *end != '\0' || errno == ERANGE ||
                         value < G_MININT || value > G_MAXINT)) {
      // For a stored "12abc" and a path ending in "=7", strtol stops at the "a", so the result is
      // 7 and *def is TRUE.
      usedDefault = TRUE;
      KeyPath kp;
      value = (splitPath(path, priv, &kp) && kp.hasDefault) ? atoi(kp.defaultText.c_str()) : 0;
    }
  }
  g_free(text);
  if (def)
    *def = usedDefault;
  return (int)value;
}

// Any "=default" in the path is dropped, not stored. A refused path changes nothing, and a null
// value is stored as an empty string.
void setString(const char *path, const char *value, bool priv) {
  KeyPath kp;
  if (!splitPath(path, priv, &kp))
    return;
  ConfigFile *cf = openFile(kp.file);
  g_key_file_set_string(cf->keys, kp.section.c_str(), kp.key.c_str(), value ? value : "");
  cf->dirty = true;
}

bool isPrivatePath(const std::string &file) {
  std::string dir = configDir(true) + "/";
  return file.compare(0, dir.size(), dir) == 0;
}

// Creates the directories of the file; the private tree is kept 0700.
bool makeDirs(const std::string &file, bool priv) {
  std::string base = configDir(priv);
  // Starts at the slash after the base directory, so the base is made first: for ".gnome/a/b" it
  // makes ".gnome", then ".gnome/a", and stops before the file's own name.
  for (size_t pos = base.size(); pos != std::string::npos; pos = file.find('/', pos + 1)) {
    std::string dir = file.substr(0, pos);
    if (mkdir(dir.c_str(), priv ? 0700 : 0755) != 0 && errno != EEXIST)
      return false;
    if (priv) {
      struct stat st;
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
      if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return false;
    }
  }
  return true;
}

// Writes the file through a temporary one, so that a failure leaves the
// old contents.
bool writeFile(const std::string &path, ConfigFile *cf) {
  bool priv = isPrivatePath(path);
  if (!makeDirs(path, priv))
    return false;
  gsize len = 0;
  char *data = g_key_file_to_data(cf->keys, &len, nullptr);
  // The temporary file sits beside the target so that rename stays on one file system and replaces
  // the old file in one step.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  bool ok = fd >= 0;
  if (ok) {
    ok = fchmod(fd, priv ? 0600 : 0644) == 0;
    for (gsize done = 0; ok && done < len;) {
      ssize_t n = write(fd, data + done, len - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        ok = false;
      else
        done += (gsize)n;
    }
    // The data is flushed before the rename, and the calls stand left of "&& ok" so that the
    // descriptor is closed even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok)
      ok = rename(name.data(), path.c_str()) == 0;
    if (!ok)
      unlink(name.data());
  }
  g_free(data);
  return ok;
}

}  // namespace

void gnome_config_push_prefix(const char *path) {
  prefixes.push_back(path ? path : "");
}

void gnome_config_pop_prefix(void) {
  if (!prefixes.empty())
    prefixes.pop_back();
}

char *gnome_config_get_string_with_default(const char *path, gboolean *def) {
  return getString(path, def, false);
}

int gnome_config_get_int_with_default(const char *path, gboolean *def) {
  return getInt(path, def, false);
}

char *gnome_config_private_get_string_with_default(const char *path, gboolean *def) {
  return getString(path, def, true);
}

int gnome_config_private_get_int_with_default(const char *path, gboolean *def) {
  return getInt(path, def, true);
}

void gnome_config_set_string(const char *path, const char *value) {
  setString(path, value, false);
}

void gnome_config_set_int(const char *path, int value) {
  char text[16];
  g_snprintf(text, sizeof text, "%d", value);
  setString(path, text, false);
}

void gnome_config_private_set_string(const char *path, const char *value) {
  setString(path, value, true);
}

void gnome_config_private_set_int(const char *path, int value) {
  char text[16];
  g_snprintf(text, sizeof text, "%d", value);
  setString(path, text, true);
}

gboolean gnome_config_sync(void) {
  gboolean ok = TRUE;
  for (auto &entry : files) {
    ConfigFile &cf = entry.second;
    if (!cf.dirty)
      continue;
    // A failed file stays dirty, so the next sync tries it again, and the loop goes on to the
    // other files.
    if (cf.broken || !writeFile(entry.first, &cf)) {
      g_warning("Cannot write configuration file %s", entry.first.c_str());
      ok = FALSE;
      continue;
    }
    cf.dirty = false;
  }
  return ok;
}

void gnome_config_drop_all(void) {
  for (auto &entry : files)
    g_key_file_free(entry.second.keys);
  files.clear();
}
