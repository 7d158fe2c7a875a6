"""Process lifecycle tools for Serena, installed by Vendrel.

Five tools let the AI client run servers and long-running commands in the
active project without blocking a tool call: ``process_start`` starts one in
the background and returns at once, ``process_status`` and ``process_logs``
report its progress and recent output, ``process_stop`` ends it (its whole
process group) and ``process_restart`` starts it again with the same command.

Bookkeeping lives in ``.serena/vendrel_processes`` inside the project: a JSON
state file naming every process started there, and one log file per process.
A later call, also after Serena itself was restarted, finds what an earlier
call started; a process is recognised by its id together with its start time,
so a recycled process id is never taken for it, and what a command started in
turn by a tag in its environment.

Input handling: the command given to ``process_start`` is run through the
system shell (``/bin/sh -c`` or ``cmd.exe /c``), since running a shell
command line is what the tool is for. Process names may hold only letters,
digits, ".", "_" and "-" and are never passed to a shell; working directories
and the bookkeeping folder must resolve (after symbolic links) to folders
inside the project root, and a link planted in the bookkeeping folder is never
followed.

Run as a script (``python -I lifecycle_tools.py --vendrel-run <description file>``) this
file is the small supervisor that starts the command and records its exit
code; that part uses the standard library only and is placed before the
import of Serena.
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from datetime import datetime, timezone

__all__ = [
    "ProcessStartTool",
    "ProcessStopTool",
    "ProcessRestartTool",
    "ProcessStatusTool",
    "ProcessLogsTool",
]

_WINDOWS = os.name == "nt"
_STATE_FOLDER = (".serena", "vendrel_processes")
_STATE_FILE = "processes.json"
_NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
_WINDOW_MODES = ("hidden", "visible")
_STOP_GRACE_SECONDS = 5.0
_KILL_GRACE_SECONDS = 2.0
_VISIBLE_START_WAIT_SECONDS = 5.0
_STATUS_TAIL_LINES = 8
_LOG_LINES_DEFAULT = 80
_LOG_LINES_MAX = 500
_LOG_CHARS_MAX = 20000
_STILL_ACTIVE = 259
# Set in the environment of every command the supervisor starts; whatever the
# command starts in turn inherits it, so the processes of a run can be told
# apart from others even after the supervisor has ended and its id or process
# group was given to another program.
_RUN_VARIABLE = "VENDREL_PROCESS_RUN_ID"

# Terminal emulators tried for window_mode=visible on Linux and other X11 or
# Wayland desktops, each with the arguments that precede the program to run.
_TERMINALS = (
    ("x-terminal-emulator", ["-e"]),
    ("gnome-terminal", ["--"]),
    ("konsole", ["-e"]),
    ("xfce4-terminal", ["-x"]),
    ("mate-terminal", ["-x"]),
    ("kitty", []),
    ("alacritty", ["-e"]),
    ("foot", []),
    ("wezterm", ["start", "--"]),
    ("xterm", ["-e"]),
)


def _now_iso() -> str:
    return datetime.now(timezone.utc).astimezone().isoformat(timespec="seconds")


_NO_FOLLOW = getattr(os, "O_NOFOLLOW", 0)


def _open_own(path: str, mode: str, encoding: str | None = None):
    """Opens a file of the bookkeeping folder without following a symbolic
    link at its name: such a link is none of ours (a cloned repository may
    bring one), and following it would read or overwrite whatever it points
    at. A link in the way of a write is removed first."""
    flags = {"r": os.O_RDONLY, "w": os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
             "a": os.O_WRONLY | os.O_CREAT | os.O_APPEND}[mode[0]]
    if mode[0] != "r" and os.path.islink(path):
        os.remove(path)
    descriptor = os.open(path, flags | _NO_FOLLOW | getattr(os, "O_BINARY", 0), 0o666)
    return os.fdopen(descriptor, mode, encoding=encoding)


def _write_json_atomically(path: str, value) -> None:
    temporary = f"{path}.tmp-{os.getpid()}"
    with _open_own(temporary, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False, indent=1)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def _read_json(path: str):
    try:
        with _open_own(path, "r", encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def _linux_stat(pid: int):
    """State letter, parent id, process group and start time (clock ticks
    after boot) of a process from /proc, or None when there is no such
    process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            data = handle.read().decode("utf-8", "replace")
    except OSError:
        return None
    fields = data[data.rfind(")") + 2:].split()
    try:
        return fields[0], int(fields[1]), int(fields[2]), int(fields[19])
    except (IndexError, ValueError):
        return None


def _windows_creation_time(pid: int):
    """Creation time of a running Windows process, or None when it has ended."""
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    handle = kernel32.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
    if not handle:
        return None
    try:
        code = wintypes.DWORD()
        if not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)) or code.value != _STILL_ACTIVE:
            return None
        times = [wintypes.FILETIME() for _ in range(4)]
        if not kernel32.GetProcessTimes(handle, *[ctypes.byref(t) for t in times]):
            return 0
        return (times[0].dwHighDateTime << 32) | times[0].dwLowDateTime
    finally:
        kernel32.CloseHandle(handle)


def _start_marker(pid: int):
    """What tells this process apart from a later one that reuses its id."""
    if _WINDOWS:
        return _windows_creation_time(pid)
    stat = _linux_stat(pid)
    return stat[3] if stat else None


def _process_group() -> int | None:
    if _WINDOWS:
        return None
    return os.getpgid(0)


# ---------------------------------------------------------------------------
# The supervisor: started by process_start, it runs the command, waits for
# it and records its exit code, so a later Serena still learns how it ended.
# ---------------------------------------------------------------------------


def _append_note(log_file: str, text: str) -> None:
    try:
        with _open_own(log_file, "a", encoding="utf-8") as handle:
            handle.write(f"[vendrel {_now_iso()}] {text}\n")
    except OSError:
        pass


def _supervise(launch_path: str) -> int:
    launch = _read_json(launch_path)
    if not isinstance(launch, dict):
        print(f"Cannot read the process description {launch_path}.", file=sys.stderr)
        return 2
    run_id = launch["run_id"]
    # The note comes first: whoever learns the id from the pid file finds it in the log.
    _append_note(launch["log_file"], f"started: {launch['command']}")
    _write_json_atomically(
        launch["pid_file"],
        {
            "run_id": run_id,
            "pid": os.getpid(),
            "pgid": _process_group(),
            "start_marker": _start_marker(os.getpid()),
        },
    )
    visible = launch.get("window_mode") == "visible"
    environment = dict(os.environ)
    environment[_RUN_VARIABLE] = run_id
    if not visible:
        # Output goes to a file; unbuffered Python output shows up in the log at once.
        environment.setdefault("PYTHONUNBUFFERED", "1")
    if visible:
        print(f"[vendrel] {launch['command']}", flush=True)
    try:
        child = subprocess.Popen(launch["command"], shell=True, cwd=launch["cwd"], env=environment)
    except OSError as error:
        _write_json_atomically(launch["exit_file"], {"run_id": run_id, "exit_code": None, "error": str(error),
                                                   "ended_at": _now_iso()})
        _append_note(launch["log_file"], f"could not start: {error}")
        return 127
    while True:
        try:
            code = child.wait()
            break
        except KeyboardInterrupt:
            continue
    _write_json_atomically(launch["exit_file"], {"run_id": run_id, "exit_code": code, "ended_at": _now_iso()})
    _append_note(launch["log_file"], f"exited with code {code}")
    if visible:
        print(f"\n[vendrel] The process exited with code {code}. Press Enter to close this window.", flush=True)
        try:
            input()
        except (EOFError, KeyboardInterrupt):
            pass
    return code if 0 <= code < 256 else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--vendrel-run":
        raise SystemExit(_supervise(sys.argv[2]))
    print("usage: lifecycle_tools.py --vendrel-run <process description>", file=sys.stderr)
    raise SystemExit(2)


# ---------------------------------------------------------------------------
# The tools.
# ---------------------------------------------------------------------------

from serena.tools.tools_base import Tool, ToolMarkerCanEdit  # noqa: E402

_LOCK = threading.RLock()
# Handles of the processes this Serena started, so ended ones are reaped.
_CHILDREN: dict[tuple[str, str], subprocess.Popen] = {}


def _project_root(tool) -> str:
    return os.path.realpath(tool.get_project_root())


def _inside(root: str, path: str) -> bool:
    try:
        return os.path.commonpath([root, path]) == root
    except ValueError:  # another drive
        return False


def _state_folder(root: str) -> str:
    """The bookkeeping folder, made when missing; each of its parts must lead
    to a folder inside the project, a link included."""
    folder = root
    for part in _STATE_FOLDER:
        folder = os.path.join(folder, part)
        if not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
        if not _inside(root, os.path.realpath(folder)):
            raise ValueError(f"The folder {_relative(root, folder)} for the process bookkeeping lies outside the "
                             "project.")
    return folder


def _file_of(root: str, name: str, suffix: str) -> str:
    return os.path.join(_state_folder(root), name + suffix)


def _relative(root: str, path: str) -> str:
    return os.path.relpath(path, root).replace(os.sep, "/")


def _load_state(root: str) -> dict:
    path = os.path.join(_state_folder(root), _STATE_FILE)
    if not os.path.exists(path):
        return {"processes": {}}
    state = _read_json(path)
    if not isinstance(state, dict) or not isinstance(state.get("processes"), dict):
        # Keep the damaged file for a person to look at and start afresh.
        try:
            os.replace(path, f"{path}.damaged-{int(time.time())}")
        except OSError:
            pass
        return {"processes": {}}
    # Only what a start could have written: a name that is a valid file name
    # inside the bookkeeping folder, and a record.
    state["processes"] = {name: record for name, record in state["processes"].items()
                          if isinstance(name, str) and _NAME_PATTERN.fullmatch(name) and isinstance(record, dict)}
    return state


def _save_state(root: str, state: dict) -> None:
    _write_json_atomically(os.path.join(_state_folder(root), _STATE_FILE), state)


def _check_name(name: str) -> str:
    name = (name or "").strip()
    if not _NAME_PATTERN.match(name):
        raise ValueError(
            "A process name may hold only letters, digits, '.', '_' and '-', must begin with a letter or digit "
            f"and be at most 64 characters long; got {name!r}."
        )
    return name


def _derive_name(command: str, state: dict, root: str) -> str:
    try:
        words = shlex.split(command, posix=not _WINDOWS)
    except ValueError:
        words = command.split()
    first = os.path.basename(words[0].strip("\"'")) if words else ""
    base = re.sub(r"[^A-Za-z0-9._-]+", "-", first)
    base = re.sub(r"^[^A-Za-z0-9]+", "", base)[:48] or "process"
    candidate, number = base, 1
    while (candidate in state["processes"]
           and _observe(root, candidate, state["processes"][candidate])["status"] in ("running", "starting")):
        number += 1
        candidate = f"{base}-{number}"
    return candidate


def _resolve_directory(root: str, working_directory: str) -> str:
    requested = (working_directory or ".").strip() or "."
    candidate = requested if os.path.isabs(requested) else os.path.join(root, requested)
    resolved = os.path.realpath(candidate)
    if not _inside(root, resolved):
        raise ValueError(f"The working directory {requested!r} lies outside the project.")
    if not os.path.isdir(resolved):
        raise ValueError(f"The working directory {requested!r} is not a folder of the project.")
    return resolved


def _check_window_mode(window_mode: str) -> str:
    mode = (window_mode or "hidden").strip().lower()
    if mode not in _WINDOW_MODES:
        raise ValueError("window_mode must be 'hidden' or 'visible'.")
    return mode


def _find_terminal():
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return None
    for program, arguments in _TERMINALS:
        path = shutil.which(program)
        if path:
            return path, arguments
    return None


def _reap(root: str, name: str) -> None:
    child = _CHILDREN.get((root, name))
    if child is not None and child.poll() is not None:
        _CHILDREN.pop((root, name), None)


def _identity_holds(pid, marker) -> bool:
    """Whether the process that has the id now is the one recorded. Where a
    start time can be read, a record without one proves nothing."""
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    if _WINDOWS:
        current = _windows_creation_time(pid)
        return bool(marker) and current == marker
    stat = _linux_stat(pid)
    if stat is not None:
        return stat[0] not in ("Z", "X") and marker is not None and stat[3] == marker
    if os.path.isdir("/proc/self"):
        return False
    try:  # a system without /proc
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _refresh_from_supervisor(root: str, name: str, record: dict) -> None:
    """Takes the supervisor's own report of its id, for a start through a
    terminal whose launcher is not the supervisor itself."""
    if record.get("pid"):
        return
    report = _read_json(_file_of(root, name, ".pid.json"))
    if isinstance(report, dict) and report.get("run_id") == record.get("run_id"):
        record["pid"] = report.get("pid")
        record["pgid"] = report.get("pgid")
        record["start_marker"] = report.get("start_marker")


def _observe(root: str, name: str, record: dict) -> dict:
    """The current state of a recorded process."""
    _reap(root, name)
    _refresh_from_supervisor(root, name, record)
    alive = _identity_holds(record.get("pid"), record.get("start_marker"))
    exit_report = _read_json(_file_of(root, name, ".exit.json"))
    exit_code = None
    ended = isinstance(exit_report, dict) and exit_report.get("run_id") == record.get("run_id")
    if ended:
        exit_code = exit_report.get("exit_code")
    if ended and record.get("stopped_while_running"):
        # Its supervisor saw the command end under the stop signal.
        status = "stopped"
    elif ended:
        status = "exited"
    elif alive:
        status = "running"
    elif not record.get("pid") and time.time() - record.get("started_epoch", 0) < 30:
        status = "starting"
    elif record.get("stop_requested"):
        status = "stopped"
    else:
        status = "ended"
    return {"alive": alive, "status": status, "exit_code": exit_code}


def _tail(path: str, lines: int) -> tuple[list[str], bool]:
    try:
        with _open_own(path, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            size = handle.tell()
            start = max(0, size - 256 * 1024)
            handle.seek(start)
            data = handle.read()
    except OSError:
        return [], False
    text = data.decode("utf-8", "replace").replace("\r\n", "\n")
    all_lines = text.split("\n")
    if start > 0:
        all_lines = all_lines[1:]  # the first one is cut
    if all_lines and all_lines[-1] == "":
        all_lines.pop()
    picked = all_lines[-lines:] if lines > 0 else []
    truncated = len(picked) < len(all_lines)
    while picked and sum(len(line) + 1 for line in picked) > _LOG_CHARS_MAX:
        picked.pop(0)
        truncated = True
    return picked, truncated


def _launch(root: str, name: str, command: str, directory: str, window_mode: str) -> dict:
    for suffix in (".pid.json", ".exit.json"):
        try:
            os.remove(_file_of(root, name, suffix))
        except FileNotFoundError:
            pass
    log_file = _file_of(root, name, ".log")
    with _open_own(log_file, "wb"):
        pass
    run_id = uuid.uuid4().hex
    spec_file = _file_of(root, name, ".run.json")
    effective_mode, note = window_mode, None
    terminal = None
    if window_mode == "visible" and not _WINDOWS:
        terminal = _find_terminal()
        if terminal is None:
            effective_mode = "hidden"
            note = ("No console window is available on this desktop (no display or no terminal emulator found); "
                    "the process runs hidden and its output is captured for process_logs.")
    _write_json_atomically(spec_file, {
        "run_id": run_id,
        "command": command,
        "cwd": directory,
        "window_mode": effective_mode,
        "log_file": log_file,
        "pid_file": _file_of(root, name, ".pid.json"),
        "exit_file": _file_of(root, name, ".exit.json"),
    })
    supervisor = [sys.executable, "-I", os.path.abspath(__file__), "--vendrel-run", spec_file]

    record = {
        "command": command,
        "working_directory": _relative(root, directory),
        "window_mode": effective_mode,
        "requested_window_mode": window_mode,
        "run_id": run_id,
        "pid": None,
        "pgid": None,
        "start_marker": None,
        "started_at": _now_iso(),
        "started_epoch": time.time(),
        "stop_requested": False,
    }
    if _WINDOWS:
        flags = subprocess.CREATE_NEW_PROCESS_GROUP
        flags |= subprocess.CREATE_NEW_CONSOLE if effective_mode == "visible" else subprocess.CREATE_NO_WINDOW
        if effective_mode == "visible":
            child = subprocess.Popen(supervisor, cwd=directory, stdin=subprocess.DEVNULL, creationflags=flags)
        else:
            with _open_own(log_file, "ab") as log:
                child = subprocess.Popen(supervisor, cwd=directory, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, creationflags=flags)
        record.update(pid=child.pid, start_marker=_start_marker(child.pid))
    elif effective_mode == "visible":
        program, arguments = terminal
        child = subprocess.Popen([program, *arguments, *supervisor], cwd=directory, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + _VISIBLE_START_WAIT_SECONDS
        while time.monotonic() < deadline:
            _refresh_from_supervisor(root, name, record)
            if record["pid"]:
                break
            if child.poll() not in (None, 0):
                break
            time.sleep(0.05)
        if not record["pid"] and child.poll() not in (None, 0):
            raise RuntimeError(f"The console window could not be opened with {program} "
                               f"(exit code {child.returncode}).")
        if not record["pid"]:
            note = "The console window is still opening; process_status reports the process once it runs."
    else:
        with _open_own(log_file, "ab") as log:
            child = subprocess.Popen(supervisor, cwd=directory, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True, close_fds=True)
        record.update(pid=child.pid, pgid=child.pid, start_marker=_start_marker(child.pid))
    _CHILDREN[(root, name)] = child
    if note:
        record["note"] = note
    return record


def _has_proc() -> bool:
    return os.path.isdir("/proc/self")


def _live_processes() -> dict:
    """pid -> (parent, group, start) of every live process (Linux)."""
    table = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return table
    for entry in entries:
        if entry.isdigit():
            stat = _linux_stat(int(entry))
            if stat and stat[0] not in ("Z", "X"):
                table[int(entry)] = stat[1:]
    return table


def _carries_run(pid: int, run_id: str) -> bool:
    """Whether the process was started with the run's tag in its environment."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as handle:
            entries = handle.read().split(b"\0")
    except OSError:
        return False
    return f"{_RUN_VARIABLE}={run_id}".encode() in entries


def _collect_targets(record: dict) -> dict:
    """pid -> start time of every live process of the record's run: while
    its supervisor runs, the members of its process group and its
    descendants; at any time, the processes that carry the run's tag. A
    process group is taken as the run's only while its leader is: once the
    leader has ended, its id and with it the group id may belong to another
    program. Without /proc: the supervisor itself while it runs."""
    pid, pgid, marker = record.get("pid"), record.get("pgid"), record.get("start_marker")
    leader_alive = _identity_holds(pid, marker)
    if not _has_proc():
        return {pid: marker} if leader_alive else {}
    table = _live_processes()
    targets = {}
    run_id = record.get("run_id")
    for other, (_, group, started) in table.items():
        if leader_alive and pgid and pgid == pid and group == pgid:
            targets[other] = started
        elif isinstance(run_id, str) and run_id and _carries_run(other, run_id):
            targets[other] = started
    if leader_alive:
        targets[pid] = marker
        frontier = [pid]
        while frontier:
            parent = frontier.pop()
            for other, (other_parent, _, started) in table.items():
                if other_parent == parent and other not in targets:
                    targets[other] = started
                    frontier.append(other)
    return targets


def _send(record: dict, targets: dict, sig) -> None:
    """Signals the supervisor before what it watches: a supervisor that saw
    its command end first would record that as an exit of the command's
    own. Leading its process group, it goes with the group in one call."""
    pid, pgid, marker = record.get("pid"), record.get("pgid"), record.get("start_marker")
    if _identity_holds(pid, marker):
        try:
            if pgid and pgid == pid:
                os.killpg(pgid, sig)
            else:
                os.kill(pid, sig)
        except OSError:
            pass
    for target, started in targets.items():
        if _identity_holds(target, started):
            try:
                os.kill(target, sig)
            except OSError:
                pass


def _remaining(root: str, name: str, record: dict, targets: dict) -> dict:
    _reap(root, name)
    left = {target: started for target, started in targets.items() if _identity_holds(target, started)}
    left.update(_collect_targets(record))
    return left


def _wait_until_gone(root: str, name: str, record: dict, targets: dict, seconds: float) -> dict:
    deadline = time.monotonic() + seconds
    while True:
        targets = _remaining(root, name, record, targets)
        if not targets or time.monotonic() >= deadline:
            return targets
        time.sleep(0.05)


def _terminate(root: str, name: str, record: dict) -> dict:
    """Ends the process and what it started (its process group and its
    descendants; on Windows its process tree). Returns what happened."""
    _refresh_from_supervisor(root, name, record)
    _reap(root, name)
    record["stop_requested"] = True
    record["stopped_at"] = _now_iso()
    if _WINDOWS:
        if not _identity_holds(record.get("pid"), record.get("start_marker")):
            return {"was_running": False}
        subprocess.run(["taskkill", "/PID", str(record["pid"]), "/T", "/F"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)
        left = _wait_until_gone(root, name, record, {record["pid"]: record.get("start_marker")},
                                _KILL_GRACE_SECONDS)
        return {"was_running": True, "signal": "taskkill", "gone": not left}
    targets = _collect_targets(record)
    if not targets:
        return {"was_running": False}
    # Whether the command itself still ran: an exit its supervisor records
    # from now on is the stop's doing (a supervisor that outlives the stop
    # signal, e.g. one started with it ignored, still records one).
    exit_report = _read_json(_file_of(root, name, ".exit.json"))
    record["stopped_while_running"] = (
        _identity_holds(record.get("pid"), record.get("start_marker"))
        and not (isinstance(exit_report, dict) and exit_report.get("run_id") == record.get("run_id")))
    _send(record, targets, signal.SIGTERM)
    left = _wait_until_gone(root, name, record, targets, _STOP_GRACE_SECONDS)
    if not left:
        return {"was_running": True, "signal": "SIGTERM", "gone": True}
    _send(record, left, signal.SIGKILL)
    left = _wait_until_gone(root, name, record, left, _KILL_GRACE_SECONDS)
    return {"was_running": True, "signal": "SIGKILL", "gone": not left}


def _lookup(state: dict, name: str) -> dict:
    name = _check_name(name)
    record = state["processes"].get(name)
    if record is None:
        known = ", ".join(sorted(state["processes"])) or "none"
        raise ValueError(f"No process named {name!r} was started in this project (known: {known}).")
    return record


def _answer(value: dict) -> str:
    return json.dumps(value, ensure_ascii=False)


def _start(tool, command: str, name: str, working_directory: str, window_mode: str) -> dict:
    command = (command or "").strip()
    if not command:
        raise ValueError("The command is empty.")
    mode = _check_window_mode(window_mode)
    root = _project_root(tool)
    with _LOCK:
        state = _load_state(root)
        name = _check_name(name) if (name or "").strip() else _derive_name(command, state, root)
        directory = _resolve_directory(root, working_directory)
        existing = state["processes"].get(name)
        if existing is not None:
            if _observe(root, name, existing)["status"] in ("running", "starting"):
                raise ValueError(f"A process named {name!r} is already running (pid {existing.get('pid')}); "
                                 "use process_restart or process_stop.")
        record = _launch(root, name, command, directory, mode)
        state["processes"][name] = record
        _save_state(root, state)
        seen = _observe(root, name, record)
        answer = {
            "name": name,
            "status": seen["status"],
            "pid": record["pid"],
            "window_mode": record["window_mode"],
            "working_directory": record["working_directory"],
            "log_file": _relative(root, _file_of(root, name, ".log")),
            "next": f"Follow it with process_status or process_logs (name={name!r}).",
        }
        if seen["exit_code"] is not None:
            answer["exit_code"] = seen["exit_code"]
        if record.get("note"):
            answer["note"] = record["note"]
        return answer


class ProcessStartTool(Tool, ToolMarkerCanEdit):
    """
    Starts a server or long-running command in the project in the background.
    """

    def apply(self, command: str, name: str = "", working_directory: str = ".", window_mode: str = "hidden") -> str:
        """
        Starts a server or a long-running shell command (for example a dev server, full tests, a build or
        packaging) in the active project and returns at once, without waiting for it to end. Follow it with
        process_status and process_logs instead of blocking. The command line is run by the system shell.
        By default it runs hidden and its output is captured for process_logs; window_mode=visible opens an
        interactive console window where the desktop has one (its output then stays in that window).

        :param command: the shell command line to run, e.g. "npm run dev" or "pytest -q".
        :param name: a short name for the process (letters, digits, '.', '_', '-'); taken from the command when empty.
        :param working_directory: the folder to run in, relative to the project root; it must lie inside the project.
        :param window_mode: "hidden" (the default) or "visible" (an interactive console window).
        :return: JSON with the process's name, status, pid and log file.
        """
        return _answer(_start(self, command, name, working_directory, window_mode))


class ProcessStopTool(Tool, ToolMarkerCanEdit):
    """
    Stops a process that process_start started, with its whole process group.
    """

    def apply(self, name: str) -> str:
        """
        Stops a process that process_start started in the active project, together with every process it
        started in turn: it is asked to end, and killed when it has not ended after a few seconds.

        :param name: the name that process_start reported.
        :return: JSON with the process's name, its status and how it was ended.
        """
        root = _project_root(self)
        with _LOCK:
            state = _load_state(root)
            record = _lookup(state, name)
            name = _check_name(name)
            outcome = _terminate(root, name, record)
            _save_state(root, state)
            seen = _observe(root, name, record)
            answer = {"name": name, "status": seen["status"], "pid": record.get("pid")}
            if outcome["was_running"]:
                answer["ended_by"] = outcome["signal"]
                if not outcome["gone"]:
                    answer["note"] = "Some of its processes were still running after the kill signal."
            else:
                answer["note"] = "The process was not running."
            if seen["exit_code"] is not None:
                answer["exit_code"] = seen["exit_code"]
            return _answer(answer)


class ProcessRestartTool(Tool, ToolMarkerCanEdit):
    """
    Restarts a process that process_start started, with the same command.
    """

    def apply(self, name: str) -> str:
        """
        Stops a process that process_start started in the active project (when it still runs) and starts it
        again with the same command, working directory and window mode; returns at once.

        :param name: the name that process_start reported.
        :return: JSON with the process's name, its new status and pid, and the previous pid.
        """
        root = _project_root(self)
        with _LOCK:
            state = _load_state(root)
            record = _lookup(state, name)
            name = _check_name(name)
            previous_pid = record.get("pid")
            outcome = _terminate(root, name, record)
            if outcome["was_running"] and not outcome["gone"]:
                _save_state(root, state)
                raise RuntimeError(f"The process {name!r} did not end, so it was not started again.")
            _save_state(root, state)
        answer = _start(self, record["command"], name, record.get("working_directory", "."),
                        record.get("requested_window_mode", record.get("window_mode", "hidden")))
        answer["previous_pid"] = previous_pid
        return _answer(answer)


class ProcessStatusTool(Tool):
    """
    Reports the state of the processes that process_start started.
    """

    def apply(self, name: str = "") -> str:
        """
        Reports whether the processes that process_start started in the active project are running, with their
        exit codes once they have ended. With a name it reports that process with its last lines of output;
        without one, every known process briefly.

        :param name: the name that process_start reported; empty for all processes.
        :return: JSON with the state of the process or a list of all processes.
        """
        root = _project_root(self)
        with _LOCK:
            state = _load_state(root)
            if (name or "").strip():
                record = _lookup(state, name)
                name = _check_name(name)
                seen = _observe(root, name, record)
                answer = {
                    "name": name,
                    "status": seen["status"],
                    "pid": record.get("pid"),
                    "command": record.get("command"),
                    "working_directory": record.get("working_directory"),
                    "window_mode": record.get("window_mode"),
                    "started_at": record.get("started_at"),
                }
                if seen["alive"]:
                    answer["uptime_seconds"] = int(time.time() - record.get("started_epoch", time.time()))
                if seen["exit_code"] is not None:
                    answer["exit_code"] = seen["exit_code"]
                if record.get("window_mode") == "visible":
                    answer["note"] = "Its output is shown in its console window and is not captured."
                else:
                    answer["recent_output"], _ = _tail(_file_of(root, name, ".log"), _STATUS_TAIL_LINES)
                return _answer(answer)
            listing = []
            for process_name in sorted(state["processes"]):
                record = state["processes"][process_name]
                seen = _observe(root, process_name, record)
                entry = {"name": process_name, "status": seen["status"], "pid": record.get("pid"),
                         "command": record.get("command", "")[:160]}
                if seen["exit_code"] is not None:
                    entry["exit_code"] = seen["exit_code"]
                listing.append(entry)
            answer = {"processes": listing}
            if not listing:
                answer["note"] = "No process was started with process_start in this project."
            return _answer(answer)


class ProcessLogsTool(Tool):
    """
    Shows the recent output of a process that process_start started.
    """

    def apply(self, name: str, lines: int = _LOG_LINES_DEFAULT) -> str:
        """
        Shows the last lines of output (standard output and standard error together) of a process that
        process_start started in the active project, whether it still runs or has ended.

        :param name: the name that process_start reported.
        :param lines: how many of the last lines to show (1 to 500).
        :return: JSON with the process's status and its recent output.
        """
        root = _project_root(self)
        count = max(1, min(int(lines), _LOG_LINES_MAX))
        with _LOCK:
            state = _load_state(root)
            record = _lookup(state, name)
            name = _check_name(name)
            seen = _observe(root, name, record)
            output, truncated = _tail(_file_of(root, name, ".log"), count)
            answer = {"name": name, "status": seen["status"], "output": "\n".join(output)}
            if truncated:
                answer["truncated"] = True
            if seen["exit_code"] is not None:
                answer["exit_code"] = seen["exit_code"]
            if record.get("window_mode") == "visible":
                answer["note"] = "Its output is shown in its console window; only start and exit notes are logged."
            return _answer(answer)
