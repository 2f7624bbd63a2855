// ktrealm: add to a keytab a copy of each entry of the old realm, moved to
// the new realm.  Nothing is ever removed from the keytab.
#include "ktrealm.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "krb5_private.h"

#define KTREALM_NAME_SIZE 4111
// Must stay above zero, since entry_list_reserve grows the list by doubling and twice zero would
// never make room.
#define KTREALM_FIRST_CAPACITY 10

// Prefixes of the default file keytab type and of the writable one.
static const char default_prefix[] = "FILE";
static const char writable_prefix[] = "WRFILE";

// The first count entries belong to the list and are freed by entry_list_free. The slot at index
// count is scratch space that ktrealm_main reads into; it joins the list only when count is
// raised.
struct KeytabEntryList {
    krb5_keytab_entry *entries;
    int count;
    int capacity;
};

// Stands until ktrealm_main points it at the last path component of argv[0], so /usr/sbin/ktrealm
// reports itself as ktrealm.
static const char *ktrealm_progname = "ktrealm";

// Exits with status 1 and releases nothing itself, so the option loop calls finish first. Because
// it never returns, the switch cases that end with it cannot fall through.
[[noreturn]] void ktrealm_usage(void)
{
    fprintf(stderr, "Usage: %s [-v] [-o OLDREALM] [-n NEWREALM] [keytab]\n", ktrealm_progname);
    fputs(" -v => verbose mode.\n", stderr);
    fputs(" Default OLDREALM is the unique realm already in keytab.\n", stderr);
    fputs(" Default NEWREALM is this node's default realm.\n", stderr);
    fputs(" Default filename is system keytab file.\n", stderr);
    exit(1);
}

static int entry_list_init(KeytabEntryList *list)
{
    list->count = 0;
    list->capacity = KTREALM_FIRST_CAPACITY;
    // count is already 0 here, so entry_list_free works even when this allocation fails.
    list->entries = (krb5_keytab_entry *)calloc((size_t)list->capacity, sizeof *list->entries);
    return list->entries ? 0 : ENOMEM;
}

// Room for the next entry: the capacity doubles when the list is full.
static int entry_list_reserve(KeytabEntryList *list)
{
    if (list->count < list->capacity)
        return 0;
    int capacity = list->capacity * 2;
    krb5_keytab_entry *grown =
        (krb5_keytab_entry *)realloc(list->entries, (size_t)capacity * sizeof *grown);
    // When realloc fails the old block is still valid and still held in list->entries, so finish
    // can free the entries gathered so far.
    if (grown == NULL)
        return ENOMEM;
    // realloc leaves the added half uninitialized. Growing from 10 to 20 clears slots 10 to 19, so
    // they start zeroed like those from calloc.
    memset(grown + list->capacity, 0, (size_t)(capacity - list->capacity) * sizeof *grown);
    list->entries = grown;
    list->capacity = capacity;
    return 0;
}

static void entry_list_free(krb5_context context, KeytabEntryList *list)
{
    for (int i = 0; i < list->count; i++)
        krb5_free_keytab_entry_contents(context, &list->entries[i]);
    free(list->entries);
    list->entries = NULL;
    list->count = list->capacity = 0;
}

// krb5_data carries a length and need not be terminated, so the lengths are compared first:
// EXAMPLE (7) does not match EXAMPLE.COM (11). An empty realm matches without touching r->data.
static bool realm_is(krb5_const_principal principal, const char *realm)
{
    const krb5_data *r = &principal->realm;
    size_t n = strlen(realm);
    return r->length == n && (n == 0 || memcmp(r->data, realm, n) == 0);
}

// Everything the run holds, released on every way out.
struct KtrealmRun {
    krb5_context context;
    krb5_keytab keytab;
    krb5_keytab writable;
    // True while cursor is open and finish still has to end the scan.
    bool scanning;
    krb5_kt_cursor cursor;
    KeytabEntryList list;
    char *default_realm;
    // Set only when the old realm is inferred from the keytab. A name given with -o stays in argv
    // and is not freed.
    char *old_realm;
};

// Works at any stage of the run, because run starts zeroed and unset handles are skipped. The
// cursor ends before its keytab closes, and the context goes last because the calls before it use
// it. The status comes back unchanged, so callers can return the result directly.
static int finish(KtrealmRun *run, int status)
{
    if (run->scanning)
        krb5_kt_end_seq_get(run->context, run->keytab, &run->cursor);
    if (run->keytab)
        krb5_kt_close(run->context, run->keytab);
    if (run->writable)
        krb5_kt_close(run->context, run->writable);
    entry_list_free(run->context, &run->list);
    free(run->old_realm);
    if (run->default_realm)
        krb5_free_default_realm(run->context, run->default_realm);
    krb5_free_context(run->context);
    return status;
}

// The message is printed before anything is released. arg fills the %s of fmt and is NULL for
// messages that have none.
static int fail(KtrealmRun *run, krb5_error_code code, const char *fmt, const char *arg)
{
    com_err(ktrealm_progname, code, fmt, arg);
    return finish(run, 1);
}

int ktrealm_main(int argc, char **argv)
{
    KtrealmRun run;
    memset(&run, 0, sizeof run);

    krb5_error_code code = krb5_init_context(&run.context);
    if (code) {
        com_err(argv[0], code, "while initializing krb5");
        return 1;
    }
    const char *slash = strrchr(argv[0], '/');
    ktrealm_progname = slash ? slash + 1 : argv[0];

    const char *new_realm = NULL;
    const char *old_realm = NULL;
    bool old_explicit = false;
    bool verbose = false;
    int c;
    // getopt would name the program by the whole path it was started by; its
    // messages are ours, so that they name it as the usage line does.
    opterr = 0;
    // The leading colon makes getopt return ':' for a missing argument instead of '?', which gives
    // the two mistakes separate messages.
    while ((c = getopt(argc, argv, ":vo:n:")) != -1) {
        switch (c) {
        case 'o':
            old_realm = optarg;
            old_explicit = true;
            break;
        case 'n':
            new_realm = optarg;
            break;
        case 'v':
            verbose = true;
            break;
        case ':':
            fprintf(stderr, "%s: option requires an argument -- '%c'\n", ktrealm_progname, optopt);
            // The status passed here is dropped; ktrealm_usage sets the exit status.
            finish(&run, 0);
            ktrealm_usage();
        default:
            fprintf(stderr, "%s: invalid option -- '%c'\n", ktrealm_progname, optopt);
            finish(&run, 0);
            ktrealm_usage();
        }
    }

    if (new_realm == NULL) {
        code = krb5_get_default_realm(run.context, &run.default_realm);
        if (code)
            return fail(&run, code, "while getting local realm", NULL);
        new_realm = run.default_realm;
    }

    if (entry_list_init(&run.list))
        return fail(&run, ENOMEM, "malloc failure", NULL);

    // The writable file type is built into newer libraries, which then
    // answer that it exists: that is what registration is for.
    code = krb5_kt_register(run.context, &krb5_ktf_writable_ops);
    if (code && code != KRB5_KT_TYPE_EXISTS)
        return fail(&run, code, "while registering writable keytab functions", NULL);

    if (optind < argc) {
        code = krb5_kt_resolve(run.context, argv[optind], &run.keytab);
        if (code)
            return fail(&run, code, "while resolving keytab %s", argv[optind]);
    } else {
        code = krb5_kt_default(run.context, &run.keytab);
        if (code)
            return fail(&run, code, "while getting default keytab", NULL);
    }

    // The name goes in behind room enough for the writable prefix to be
    // written over the default one, both ending at the same place.
    static char name_buffer[KTREALM_NAME_SIZE];
    const size_t dfl_len = sizeof default_prefix - 1, wr_len = sizeof writable_prefix - 1;
    // The prefixes are 4 and 6 characters long, so room is 2 and the name starts at offset 2. For
    // FILE:/tmp/k the six letters of WRFILE later fill offsets 0 to 5, and the colon at offset 6
    // stays where it is, giving WRFILE:/tmp/k without moving the path.
    size_t room = wr_len > dfl_len ? wr_len - dfl_len : 0;
    char *name = name_buffer + room;
    code = krb5_kt_get_name(run.context, run.keytab, name, (unsigned int)(KTREALM_NAME_SIZE - room));
    if (code)
        return fail(&run, code, "while getting keytab name", NULL);
    if (verbose)
        fprintf(stderr, "Scanning contents of %s ...\n", name);

    code = krb5_kt_start_seq_get(run.context, run.keytab, &run.cursor);
    if (code)
        return fail(&run, code, "while preparing to scan keytab", NULL);
    run.scanning = true;

    for (;;) {
        // Must come before the slot's address is taken, since growing may move the array.
        if (entry_list_reserve(&run.list))
            return fail(&run, ENOMEM, "malloc failure", NULL);
        krb5_keytab_entry *slot = &run.list.entries[run.list.count];
        code = krb5_kt_next_entry(run.context, run.keytab, slot, &run.cursor);
        if (code == KRB5_KT_END)
            break;
        if (code)
            return fail(&run, code, "while scanning keytab", NULL);

        // Ends the run successfully with the keytab unchanged, as nothing is written until the
        // scan is complete. The slot is not yet counted in the list, so finish would miss it and
        // it is freed here.
        if (realm_is(slot->principal, new_realm)) {
            printf("New realm %s is already present in keytab %s.\n", new_realm, name);
            krb5_free_keytab_entry_contents(run.context, slot);
            return finish(&run, 0);
        }
        const krb5_data *realm = &slot->principal->realm;
        // Without -o the first entry decides the old realm, and a later entry of another realm
        // stops the run. The name is copied to gain the terminator that realm_is needs for strlen.
        if (old_realm == NULL) {
            run.old_realm = (char *)malloc(realm->length + 1);
            if (run.old_realm == NULL) {
                krb5_free_keytab_entry_contents(run.context, slot);
                return fail(&run, ENOMEM, "malloc failure", NULL);
            }
            memcpy(run.old_realm, realm->data, realm->length);
            run.old_realm[realm->length] = '\0';
            old_realm = run.old_realm;
        } else if (!old_explicit && !realm_is(slot->principal, old_realm)) {
            fputs("Multiple realms in keytab file.  Choose old realm explicitly.\n", stderr);
            krb5_free_keytab_entry_contents(run.context, slot);
            return finish(&run, 1);
        }
        // Raising count keeps the entry; otherwise the next pass reuses the slot. With -o this is
        // where entries of other realms are passed over.
        if (realm_is(slot->principal, old_realm))
            run.list.count++;
        else
            krb5_free_keytab_entry_contents(run.context, slot);
    }

    // Cleared before the call, so that finish does not end the cursor a second time if this fails.
    run.scanning = false;
    code = krb5_kt_end_seq_get(run.context, run.keytab, &run.cursor);
    if (code == 0) {
        code = krb5_kt_close(run.context, run.keytab);
        // Cleared even when closing failed, so that finish does not close the handle again.
        run.keytab = NULL;
    }
    if (code)
        return fail(&run, code, "while closing keytab", NULL);

    if (verbose)
        printf("Found %d keytab entries in old realm %s\n", run.list.count,
               old_realm ? old_realm : "(none)");

    // A file keytab is reopened under the writable type; any other type is
    // used under the name it reported.
    char *writable_name = name;
    // Checking for the colon keeps a type whose name merely begins with FILE from being rewritten.
    if (strncmp(name, default_prefix, dfl_len) == 0 && name[dfl_len] == ':') {
        writable_name = name + dfl_len - wr_len;
        memcpy(writable_name, writable_prefix, wr_len);
    }
    code = krb5_kt_resolve(run.context, writable_name, &run.writable);
    if (code)
        return fail(&run, code, "while resolving writable keytab %s", writable_name);

    // The scan is over and its handle closed, so no cursor is open while entries are added. Only
    // the realm of each principal in memory is replaced; the rest of the entry is written as it
    // was read. An error partway leaves the copies already added in the keytab.
    for (int i = 0; i < run.list.count; i++) {
        krb5_keytab_entry *entry = &run.list.entries[i];
        code = krb5_set_principal_realm(run.context, entry->principal, new_realm);
        if (code == 0)
            code = krb5_kt_add_entry(run.context, run.writable, entry);
        if (code)
            return fail(&run, code, "while adding keytab entry", NULL);
    }

    if (verbose)
        printf("Finished successfully.\n");
    return finish(&run, 0);
}
