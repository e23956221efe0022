// SPDX-License-Identifier: MIT
// The exit statuses of every program, in one place. Each program's manual
// page lists the ones it gives (EXIT STATUS).
#pragma once

// Every program: a normal end, also after Ctrl-C or SIGTERM.
inline constexpr int exit_ok = 0;

// possend and poslog: the fixed statuses of the readout's own two programs,
// each after its fixed message on standard output.
inline constexpr int exit_log_unopened = 1;     // poslog: "cannot open file" (fout cannot be created)
inline constexpr int exit_udp_unavailable = 2;  // possend, poslog: "Unable to open udp connection"
inline constexpr int exit_no_receive_area = 3;  // poslog: "Could not enable large buffers!"
inline constexpr int exit_log_unwritable = 4;   // poslog: "cannot write file"
inline constexpr int exit_log_in_use = 5;       // poslog: another poslog logs in this folder

// The tools that take a command line (posview, posweb, posmqtt, posdump), and
// possend's and poslog's refusal of arguments (base/no_arguments.h).
// exit_failure: what was asked cannot be done ("TOOL: cannot ...: reason" on
// standard error); exit_bad_usage: a command line the tool cannot use ("TOOL:
// what is wrong", then the usage line).
inline constexpr int exit_failure = 1;
inline constexpr int exit_bad_usage = 2;

// The network stack's start, in every program that opens port 1001; the
// stack's own message says why.
inline constexpr int netstack_no_packet_driver = 3;  // no interface configured, none such, or down
inline constexpr int netstack_no_ip_address = 7;     // no IPv4 address, or my_ip not one of them
inline constexpr int netstack_method_missing = 255;  // my_ip = dhcp, bootp or rarp
