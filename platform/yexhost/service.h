// The host's service of system call 137 to the machine's other processes.
#pragma once

// Serves the module already loaded on the local socket path until SIGTERM
// or SIGINT; writes "READY\n" to ready_fd (when not -1) once it serves.
// kernel_root is the machine's directory that the kernel's name space is a
// mount of (callers' paths are the machine's). 0 when it stopped, -1 when
// it could not serve.
int hostsvc_serve(const char *path, int ready_fd, const char *kernel_root);
