#!/usr/bin/env python3
"""Runs one program on a fresh pseudo-terminal as a job-control shell runs a job, and reports
what happened there, as JSON on standard output.

The one argument is a JSON object:
  argv, cwd, env   the program, its working directory, variables added to our environment
  start            "foreground": a shell that leads the terminal's session runs it as its
                   foreground job; "background": the same shell runs it as a background job
                   ("prog &"); "session": the program leads the terminal's session itself, so
                   that its group is orphaned (no shell of that session could continue it)
  on_stop          what is done at each stop of the program, in order: "fg" (the shell hands
                   it the terminal and continues its group), "bg" (the shell continues its
                   group and keeps the terminal), "continue" (SIGCONT to the program, for
                   "session")
  input            in order, each {"after": text} (once the terminal shows the text, after what
                   the previous entry waited for) or {"after_events": n} (once n events were
                   seen), with "type": text written to the terminal, or "signal": a signal's
                   name sent to the program
The answer: {"terminal": all that was written to the terminal, "events": each stop and the end
of the program, with the group that held the terminal at that moment: "kelvo" (the program's),
"shell", "no group" (the session's leader has ended) or "another group"}. The terminal echoes
nothing and passes output on as written.
"""
import fcntl
import json
import os
import select
import signal
import sys
import termios

spec = json.loads(sys.argv[1])
start = spec["start"]


def fail(what):
    print(json.dumps({"error": what}))
    sys.stdout.flush()
    os._exit(1)


# A guard, not a measure: a run that stays stopped fails instead of stalling the suite.
signal.signal(signal.SIGALRM, lambda *_: fail("no end within 60 seconds"))
signal.alarm(60)

master, slave = os.openpty()
attrs = termios.tcgetattr(slave)
attrs[1] &= ~termios.OPOST
attrs[3] &= ~termios.ECHO
termios.tcsetattr(slave, termios.TCSANOW, attrs)
events_r, events_w = os.pipe()


def run_program():
    """In the child: the program on the terminal, with the signals a shell changed restored."""
    for s in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP, signal.SIGPIPE, signal.SIGXFSZ,
              signal.SIGINT, signal.SIGALRM):
        signal.signal(s, signal.SIG_DFL)
    os.chdir(spec["cwd"])
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    env = dict(os.environ)
    env.update(spec["env"])
    os.execve(spec["argv"][0], spec["argv"], env)


def take_terminal():
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)


def watch():
    """In the waiter, the program's parent: starts it, reports each stop and its end."""
    shell = start != "session"
    if shell:
        take_terminal()
        for s in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP):
            signal.signal(s, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        try:
            if shell:
                os.setpgid(0, 0)
                if start == "foreground":
                    os.tcsetpgrp(slave, os.getpid())
            else:
                take_terminal()
            run_program()
        finally:
            os._exit(127)
    if shell:
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass  # the child has run its program already, after setting its group itself
        if start == "foreground":
            os.tcsetpgrp(slave, pid)
    report = lambda text: os.write(events_w, (text + "\n").encode())
    report("pid %d" % pid)

    def holder():
        # Asked on the master side, which answers for a terminal that is not the asker's own.
        group = os.tcgetpgrp(master)
        if group == pid:
            return "kelvo"
        if shell and group == os.getpgrp():
            return "shell"
        return "no group" if group == 0 else "another group"

    stops = list(spec.get("on_stop", []))
    while True:
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WSTOPPED | os.WNOWAIT)
        held = holder()
        if info.si_code == os.CLD_STOPPED:
            os.waitid(os.P_PID, pid, os.WSTOPPED | os.WNOHANG)
            report("kelvo stopped by %s, terminal to %s" % (signal.Signals(info.si_status).name,
                                                             held))
            if shell:
                os.tcsetpgrp(slave, os.getpgrp())
            action = stops.pop(0) if stops else "kill"
            if action == "fg":
                os.tcsetpgrp(slave, pid)
                os.killpg(pid, signal.SIGCONT)
            elif action == "bg":
                os.killpg(pid, signal.SIGCONT)
            elif action == "continue":
                os.kill(pid, signal.SIGCONT)
            else:
                report("no more stops expected")
                os.kill(pid, signal.SIGKILL)
            continue
        os.waitpid(pid, 0)
        if info.si_code == os.CLD_EXITED:
            report("kelvo exited %d, terminal to %s" % (info.si_status, held))
        else:
            report("kelvo killed by %s, terminal to %s" %
                   (signal.Signals(info.si_status).name, held))
        return


waiter = os.fork()
if waiter == 0:
    try:
        os.close(events_r)
        watch()
    except BaseException as e:
        os.write(events_w, ("the shell failed: %r\n" % e).encode())
    finally:
        os._exit(0)
os.close(events_w)
os.close(slave)

terminal = b""
seen = 0  # how much of the terminal's text the input entries have waited for
events = []
program = None
pending = b""
inputs = list(spec.get("input", []))
open_fds = [master, events_r]
# Until the shell has reported the end and the terminal's last holder closed it: the master
# side gives all that was written before it says so (EIO).
while open_fds:
    readable, _, _ = select.select(open_fds, [], [])
    if master in readable:
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""  # EIO: nobody holds the terminal any more
        if data:
            terminal += data
        else:
            open_fds.remove(master)
    if events_r in readable:
        data = os.read(events_r, 65536)
        if not data:
            open_fds.remove(events_r)
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            text = line.decode()
            if text.startswith("pid "):
                program = int(text[4:])
            else:
                events.append(text)
    while inputs:
        entry = inputs[0]
        if "after" in entry:
            at = terminal.find(entry["after"].encode(), seen)
            if at < 0:
                break
            seen = at + len(entry["after"])
        elif len(events) < entry["after_events"]:
            break
        inputs.pop(0)
        if "type" in entry:
            os.write(master, entry["type"].encode())
        else:
            os.kill(program, getattr(signal, entry["signal"]))
os.waitpid(waiter, 0)
print(json.dumps({"terminal": terminal.decode(errors="replace"), "events": events,
                  "input left": len(inputs)}))
