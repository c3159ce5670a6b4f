"""What the tests and the scripts of sealed-lines know of the system, each fact
in one module:

  settings   the settings' names, .env files, an environment without them
  protocol   the sizes and times of what goes between the two programs
  texts      what the programs print and send, modelled from settings
  tcp        TCP sockets as the kernel lists them, and the ports to take
  processes  what a process waits in, bounded waits, ending what was started
  programs   running the programs from a unittest case: folders, tools
  harness    the end-to-end cases: a case's programs, sockets and checks
  peers      raw peers of the programs: a client of the server, a server
             for the client, and a model of what the server answers
  activation systemd-socket-activate as a stand-in for the service manager,
             and a listening socket held as the manager holds it
  measuring  what the measuring scripts share: their settings, error, ports,
             a process's cost, bounded waits, targets, verdicts and tables
  guest      the real service manager instead: a Debian 12 guest in qemu,
             its root cached by its package list, booted to run one script

The tests find the package on the PYTHONPATH that CTest sets; the scripts in
scripts/ add its folder, tests/support, to their path themselves."""
