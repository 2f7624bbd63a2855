// ktrealm: copy keytab entries into another realm.
#ifndef CREDTOOLS_KTREALM_H
#define CREDTOOLS_KTREALM_H

int ktrealm_main(int argc, char **argv);
[[noreturn]] void ktrealm_usage(void);

#endif
