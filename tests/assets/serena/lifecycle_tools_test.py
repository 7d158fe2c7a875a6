"""Behaviour of the lifecycle tools module, loaded into the stand-in Serena
package the way Vendrel installs it: copied into serena/tools and imported by
one more line of the package's initialiser."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("VENDREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ASSET = os.path.join(SOURCE_DIR, "assets", "serena", "lifecycle_tools.py")
STANDIN = os.path.join(SOURCE_DIR, "tests", "fixtures", "serena_standin", "serena")
IMPORT_LINE = "from .lifecycle_tools import *  # Vendrel lifecycle tools"
FIVE = ["process_start", "process_stop", "process_restart", "process_status", "process_logs"]

_PACKAGE_HOME = tempfile.mkdtemp(prefix="vendrel-serena-standin-")


def setUpModule():
    shutil.copytree(STANDIN, os.path.join(_PACKAGE_HOME, "serena"))
    tools = os.path.join(_PACKAGE_HOME, "serena", "tools")
    shutil.copy(ASSET, os.path.join(tools, "lifecycle_tools.py"))
    with open(os.path.join(tools, "__init__.py"), "a", encoding="utf-8") as handle:
        handle.write(IMPORT_LINE + "\n")
    sys.path.insert(0, _PACKAGE_HOME)
    global serena_tools, lifecycle, SerenaAgent
    import serena.tools as serena_tools  # noqa: E402
    from serena.agent import SerenaAgent  # noqa: E402
    from serena.tools import lifecycle_tools as lifecycle  # noqa: E402


def tearDownModule():
    shutil.rmtree(_PACKAGE_HOME, ignore_errors=True)


def wait_for(condition, what, seconds=20.0):
    """Polls a condition; the bound only stops a broken test from hanging."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


def process_exists(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            state = handle.read().decode().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


class ToolSession:
    """The tools as one Serena agent holds them."""

    def __init__(self, project_root):
        self.agent = SerenaAgent(project_root)
        registry = serena_tools.ToolRegistry()
        self.tools = {name: registry.get_tool_class_by_name(name)(self.agent) for name in FIVE}

    def call(self, tool, /, **arguments):
        return json.loads(self.tools[tool].apply_ex(**arguments))


class RegistrationTest(unittest.TestCase):
    def test_the_registry_lists_the_five_tools_with_usable_schemas(self):
        registry = serena_tools.ToolRegistry()
        names = registry.get_tool_names()
        for name in FIVE:
            self.assertIn(name, names)
            metadata = registry.get_tool_class_by_name(name).get_apply_fn_metadata()
            self.assertTrue(metadata["description"])
        self.assertEqual(names, sorted(set(names)))  # no tool of Serena's own is shadowed or doubled
        self.assertIn("execute_shell_command", names)

    def test_only_the_tools_that_change_things_are_marked_as_editing(self):
        registry = serena_tools.ToolRegistry()
        for name, edits in [("process_start", True), ("process_stop", True), ("process_restart", True),
                            ("process_status", False), ("process_logs", False)]:
            with self.subTest(name=name):
                self.assertEqual(registry.get_tool_class_by_name(name).can_edit(), edits)
                self.assertIn(name, registry.get_tool_names_default_enabled())  # not optional

    def test_the_star_import_adds_only_the_tool_classes(self):
        self.assertEqual(sorted(lifecycle.__all__), sorted(
            ["ProcessStartTool", "ProcessStopTool", "ProcessRestartTool", "ProcessStatusTool", "ProcessLogsTool"]))
        for leaked in ["json", "os", "subprocess", "signal", "uuid", "datetime", "_start", "_launch"]:
            with self.subTest(name=leaked):
                self.assertNotIn(leaked, vars(serena_tools))

    def test_a_tool_needs_an_active_project(self):
        session = ToolSession(None)
        with self.assertRaises(ValueError):
            session.call("process_status")


class LifecycleTestCase(unittest.TestCase):
    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="vendrel-lifecycle-")
        self.root = os.path.join(self.workspace, "project")
        os.makedirs(os.path.join(self.root, "sub"))
        self.session = ToolSession(self.root)
        self.started = []
        self.handles = []
        self._environment = dict(os.environ)

    def tearDown(self):
        for pid, started in self.started:
            end_if_still(pid, started)
        for child in self.handles + list(lifecycle._CHILDREN.values()):
            child.wait(timeout=30)
        lifecycle._CHILDREN.clear()
        os.environ.clear()
        os.environ.update(self._environment)
        shutil.rmtree(self.workspace, ignore_errors=True)

    def own_processes(self, command_line):
        """Live processes of this test's project (they run in its folder)
        whose command line begins with the given text; copies of the test
        running at the same time have processes of their own."""
        found = []
        for pid in os.listdir("/proc"):
            if pid.isdigit() and _cmdline(pid).startswith(command_line) and process_exists(pid):
                try:
                    folder = os.readlink(f"/proc/{pid}/cwd")
                except OSError:
                    continue
                if os.path.commonpath([os.path.realpath(self.workspace), folder]) == os.path.realpath(self.workspace):
                    found.append(int(pid))
        return found

    def own(self, pid):
        """Notes a process of this test's, by its id and start time, while it runs."""
        try:
            self.started.append((pid, start_time(pid)))
        except OSError:
            pass  # already gone: nothing of it to end

    def start(self, **arguments):
        answer = self.session.call("process_start", **arguments)
        if answer.get("pid"):
            self.own(answer["pid"])
        return answer

    def status(self, name):
        return self.session.call("process_status", name=name)

    def logs(self, name, lines=80):
        return self.session.call("process_logs", name=name, lines=lines)

    def python_command(self, code):
        return f'"{sys.executable}" -u -c "{code}"'

    def write_record(self, name, pid, marker):
        """A state file naming one process, as an earlier Serena left it."""
        folder = os.path.join(self.root, ".serena", "vendrel_processes")
        os.makedirs(folder, exist_ok=True)
        record = {"command": "sleep 61", "working_directory": ".", "window_mode": "hidden",
                  "requested_window_mode": "hidden", "run_id": "0123456789abcdef", "pid": pid, "pgid": pid,
                  "start_marker": marker, "started_at": "2025-01-01T00:00:00+00:00",
                  "started_epoch": time.time() - 3600, "stop_requested": False}
        with open(os.path.join(folder, "processes.json"), "w", encoding="utf-8") as handle:
            json.dump({"processes": {name: record}}, handle)


class StartStatusLogsStopTest(LifecycleTestCase):
    def test_a_server_runs_hidden_reports_its_output_and_stops_with_its_children(self):
        code = ("import subprocess,sys,time; "
                "c=subprocess.Popen([sys.executable,'-c','import time; time.sleep(120)']); "
                "print('child', c.pid); print('server', 'ready'); sys.stderr.write('warming' + ' up\\n'); "
                "time.sleep(120)")
        answer = self.start(command=self.python_command(code), name="web", working_directory="sub")
        self.assertEqual(answer["name"], "web")
        self.assertEqual(answer["window_mode"], "hidden")
        self.assertEqual(answer["working_directory"], "sub")
        self.assertEqual(answer["log_file"], ".serena/vendrel_processes/web.log")

        def ready():
            text = self.logs("web")["output"]
            return "server ready" in text and "warming up" in text and text
        output = wait_for(ready, "the server's output")
        self.assertIn("warming up", output)  # standard error is captured too
        child_pid = int(next(line.split()[1] for line in output.splitlines() if line.startswith("child ")))
        self.own(child_pid)

        status = self.status("web")
        self.assertEqual(status["status"], "running")
        self.assertEqual(status["pid"], answer["pid"])
        self.assertIn("server ready", status["recent_output"])
        self.assertTrue(process_exists(child_pid))

        stopped = self.session.call("process_stop", name="web")
        self.assertEqual(stopped["status"], "stopped")
        self.assertEqual(stopped["ended_by"], "SIGTERM")
        self.assertFalse(process_exists(answer["pid"]))
        self.assertFalse(process_exists(child_pid))
        self.assertEqual(self.status("web")["status"], "stopped")
        self.assertIn("server ready", self.logs("web")["output"])  # the log outlives the process

        again = self.session.call("process_stop", name="web")
        self.assertEqual(again["note"], "The process was not running.")

    def test_a_finite_command_reports_its_exit_code(self):
        for command, expected in [("echo building; exit 3", 3), ("echo done", 0)]:
            with self.subTest(command=command):
                answer = self.start(command=command, name="build")
                done = wait_for(lambda: self.status("build").get("status") == "exited" and self.status("build"),
                                "the command to end")
                self.assertEqual(done["exit_code"], expected)
                self.assertEqual(done["pid"], answer["pid"])
                logs = self.logs("build")
                self.assertIn("building" if expected else "done", logs["output"])
                self.assertIn(f"exited with code {expected}", logs["output"])
                listing = self.session.call("process_status")
                self.assertEqual([(p["name"], p["status"], p["exit_code"]) for p in listing["processes"]],
                                 [("build", "exited", expected)])

    def test_logs_give_the_last_lines_only(self):
        self.start(command="for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done", name="count")
        wait_for(lambda: self.status("count")["status"] == "exited", "the command to end")
        logs = self.logs("count", lines=3)
        self.assertTrue(logs["truncated"])
        self.assertEqual(logs["output"].splitlines()[0:2], ["line9", "line10"])

    def test_a_name_is_taken_from_the_command_and_made_unique_while_it_runs(self):
        first = self.start(command="sleep 60")
        second = self.start(command="sleep 60")
        self.assertEqual((first["name"], second["name"]), ("sleep", "sleep-2"))

    def test_a_running_name_is_not_started_twice(self):
        self.start(command="sleep 60", name="db")
        with self.assertRaisesRegex(ValueError, "already running"):
            self.start(command="sleep 60", name="db")

    def test_restart_runs_the_same_command_again(self):
        first = self.start(command="echo run; sleep 60", name="api", working_directory="sub")
        restarted = self.session.call("process_restart", name="api")
        self.own(restarted["pid"])
        self.assertEqual(restarted["previous_pid"], first["pid"])
        self.assertNotEqual(restarted["pid"], first["pid"])
        self.assertFalse(process_exists(first["pid"]))
        self.assertEqual(restarted["working_directory"], "sub")
        status = self.status("api")
        self.assertEqual((status["status"], status["command"]), ("running", "echo run; sleep 60"))

    def test_a_later_serena_finds_and_stops_what_an_earlier_one_started(self):
        answer = self.start(command="echo up; sleep 60", name="worker")
        wait_for(lambda: "up" in self.logs("worker")["output"], "the output")
        # A new Serena: new tool instances, no process handles in memory.
        self.handles += lifecycle._CHILDREN.values()
        lifecycle._CHILDREN.clear()
        later = ToolSession(self.root)
        status = json.loads(later.tools["process_status"].apply_ex(name="worker"))
        self.assertEqual((status["status"], status["pid"]), ("running", answer["pid"]))
        stopped = json.loads(later.tools["process_stop"].apply_ex(name="worker"))
        self.assertEqual(stopped["status"], "stopped")
        self.assertFalse(process_exists(answer["pid"]))

    def test_a_recycled_process_id_is_not_taken_for_the_process(self):
        answer = self.start(command="sleep 60", name="old")
        state_file = os.path.join(self.root, ".serena", "vendrel_processes", "processes.json")
        with open(state_file, encoding="utf-8") as handle:
            state = json.load(handle)
        # The recorded run is gone and another process now holds its id: it
        # started at another time, and nothing carries that run's tag. (The
        # run's own command, still running here, carries the tag of the run
        # it really is, and would rightly be stopped with it.)
        state["processes"]["old"]["start_marker"] += 1
        state["processes"]["old"]["run_id"] = "0" * 32
        with open(state_file, "w", encoding="utf-8") as handle:
            json.dump(state, handle)
        self.assertEqual(self.status("old")["status"], "ended")
        self.assertEqual(self.session.call("process_stop", name="old")["note"], "The process was not running.")
        self.assertTrue(process_exists(answer["pid"]))

    def test_a_damaged_state_file_is_set_aside(self):
        folder = os.path.join(self.root, ".serena", "vendrel_processes")
        os.makedirs(folder)
        with open(os.path.join(folder, "processes.json"), "w", encoding="utf-8") as handle:
            handle.write("{not json")
        self.assertEqual(self.session.call("process_status")["processes"], [])
        self.assertTrue(any(name.startswith("processes.json.damaged-") for name in os.listdir(folder)))


def start_time(pid):
    with open(f"/proc/{pid}/stat", "rb") as handle:
        return int(handle.read().decode().rsplit(")", 1)[1].split()[19])


def end_if_still(pid, started):
    """SIGKILLs the process, with its process group when that is not this
    test's, only while the id still names the process that started then
    (checked through a pidfd opened first, so no later holder of the id is
    signalled)."""
    try:
        handle = os.pidfd_open(pid)
    except OSError:
        return
    try:
        if start_time(pid) != started:
            return
        group = os.getpgid(pid)
        if group != os.getpgid(0):
            os.killpg(group, signal.SIGKILL)
        signal.pidfd_send_signal(handle, signal.SIGKILL)
    except OSError:
        pass
    finally:
        os.close(handle)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as handle:
                    fields = handle.read().decode().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
                found.append(int(entry))
    return found


class ProcessIdentityTest(LifecycleTestCase):
    """Only the processes of a run are ever signalled: an id or a process group
    that another program holds now is left alone."""

    def foreign_group(self):
        """Another program's process group: its leader and the leader's child."""
        leader = subprocess.Popen(["/bin/sh", "-c", "sleep 61 & wait"], start_new_session=True)
        self.handles.append(leader)
        self.own(leader.pid)
        child = wait_for(lambda: children_of(leader.pid), "the foreign child")[0]
        return leader.pid, child

    def test_an_id_and_group_held_by_another_program_are_left_alone(self):
        leader, child = self.foreign_group()
        cases = [
            # The recorded process had that id before the leader got it.
            ("recycled", start_time(leader) - 1),
            # A record without a start time cannot prove whose the id is.
            ("no start time", None),
        ]
        for label, marker in cases:
            with self.subTest(label):
                self.write_record("old", leader, marker)
                self.assertEqual(self.status("old")["status"], "ended")
                stopped = self.session.call("process_stop", name="old")
                self.assertEqual(stopped.get("note"), "The process was not running.")
                self.assertTrue(process_exists(leader))
                self.assertTrue(process_exists(child))

    def test_what_a_finished_command_left_running_is_stopped(self):
        self.start(command="sleep 62 & echo spawned", name="bg")
        wait_for(lambda: self.status("bg")["status"] == "exited", "the command to end")
        leftover = wait_for(lambda: self.own_processes("sleep 62"), "the leftover")[0]
        self.own(leftover)
        stopped = self.session.call("process_stop", name="bg")
        self.assertEqual(stopped["ended_by"], "SIGTERM")
        self.assertFalse(process_exists(leftover))


class BookkeepingPlaceTest(LifecycleTestCase):
    """The bookkeeping stays inside the project, whatever links a cloned
    repository may have put where it lives."""

    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.workspace, "outside")
        os.makedirs(self.outside)
        self.secret = os.path.join(self.outside, "secret.txt")
        with open(self.secret, "w", encoding="utf-8") as handle:
            handle.write("keep me\n")

    def test_a_bookkeeping_folder_that_leads_out_of_the_project_is_refused(self):
        for linked in [".serena", ".serena/vendrel_processes"]:
            with self.subTest(linked=linked):
                serena = os.path.join(self.root, ".serena")
                if os.path.islink(serena):
                    os.remove(serena)
                shutil.rmtree(serena, ignore_errors=True)
                os.makedirs(os.path.dirname(os.path.join(self.root, linked)), exist_ok=True)
                os.symlink(self.outside, os.path.join(self.root, linked))
                for tool, arguments in [("process_start", {"command": "echo hi", "name": "web"}),
                                        ("process_status", {})]:
                    with self.assertRaisesRegex(ValueError, "outside the project"):
                        self.session.call(tool, **arguments)
                self.assertEqual(os.listdir(self.outside), ["secret.txt"])

    def test_state_entries_that_no_start_could_have_made_are_ignored(self):
        self.write_record("ok", None, None)
        state_file = os.path.join(self.root, ".serena", "vendrel_processes", "processes.json")
        with open(state_file, encoding="utf-8") as handle:
            state = json.load(handle)
        state["processes"]["../../../outside/secret"] = dict(state["processes"]["ok"])
        state["processes"]["text"] = "not a record"
        with open(state_file, "w", encoding="utf-8") as handle:
            json.dump(state, handle)
        listing = self.session.call("process_status")
        self.assertEqual([entry["name"] for entry in listing["processes"]], ["ok"])
        with self.assertRaisesRegex(ValueError, "No process named 'text'"):
            self.logs("text")

    def test_links_planted_in_the_bookkeeping_folder_are_not_followed(self):
        self.write_record("db", None, None)
        folder = os.path.join(self.root, ".serena", "vendrel_processes")
        for name in ["db", "web"]:
            os.symlink(self.secret, os.path.join(folder, name + ".log"))
        self.assertNotIn("keep me", self.logs("db")["output"])
        self.start(command="echo written", name="web")
        wait_for(lambda: self.status("web")["status"] == "exited", "the command to end")
        self.assertIn("written", self.logs("web")["output"])
        with open(self.secret, encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "keep me\n")


class InputCheckTest(LifecycleTestCase):
    def test_names_working_directories_and_window_modes_are_checked(self):
        outside = os.path.join(self.workspace, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.root, "link"))
        cases = [
            ({"name": "../escape"}, "process name"),
            ({"name": "a/b"}, "process name"),
            ({"name": "-x"}, "process name"),
            ({"name": "x;rm -rf ~"}, "process name"),
            ({"name": "x" * 65}, "process name"),
            ({"working_directory": ".."}, "outside the project"),
            ({"working_directory": outside}, "outside the project"),
            ({"working_directory": "link"}, "outside the project"),
            ({"working_directory": "missing"}, "not a folder"),
            ({"window_mode": "fullscreen"}, "window_mode"),
            ({"command": "   "}, "empty"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                call = {"command": "sleep 1", "name": "ok", **arguments}
                with self.assertRaisesRegex(ValueError, message):
                    self.session.call("process_start", **call)
        self.assertEqual(self.session.call("process_status")["processes"], [])

    def test_unknown_names_are_refused_by_the_other_tools(self):
        for tool in ["process_stop", "process_restart", "process_status", "process_logs"]:
            with self.subTest(tool=tool):
                with self.assertRaisesRegex(ValueError, "No process named 'ghost'"):
                    self.session.call(tool, name="ghost")

    def test_an_absolute_folder_inside_the_project_is_accepted(self):
        answer = self.start(command="sleep 30", name="inside", working_directory=os.path.join(self.root, "sub"))
        self.assertEqual(answer["working_directory"], "sub")


class VisibleWindowTest(LifecycleTestCase):
    def fake_terminal(self, detach_command):
        folder = os.path.join(self.workspace, "bin")
        os.makedirs(folder)
        script = os.path.join(folder, "x-terminal-emulator")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write(f'#!/bin/sh\n[ "$1" = "-e" ] && shift\n{detach_command} "$@" </dev/null >/dev/null 2>&1 &\n')
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "")
        os.environ["DISPLAY"] = ":77"
        os.environ.pop("WAYLAND_DISPLAY", None)

    def test_without_a_display_the_process_runs_hidden_with_a_note(self):
        os.environ.pop("DISPLAY", None)
        os.environ.pop("WAYLAND_DISPLAY", None)
        answer = self.start(command="echo hidden output; sleep 30", name="ui", window_mode="visible")
        self.assertEqual(answer["window_mode"], "hidden")
        self.assertIn("No console window is available", answer["note"])
        wait_for(lambda: "hidden output" in self.logs("ui")["output"], "the captured output")

    def test_a_visible_process_runs_in_the_terminal_and_stops_with_its_children(self):
        # A terminal that gives the program a session of its own, and one that does not.
        for detach in ["setsid", ""]:
            with self.subTest(detach=detach or "none"):
                if os.path.exists(os.path.join(self.workspace, "bin")):
                    shutil.rmtree(os.path.join(self.workspace, "bin"))
                self.fake_terminal(detach)
                answer = self.start(command="sleep 67", name="console", window_mode="visible")
                self.assertEqual(answer["window_mode"], "visible")
                self.assertEqual(answer["status"], "running")
                supervisor = answer["pid"]
                self.assertTrue(process_exists(supervisor))
                status = self.status("console")
                self.assertEqual(status["status"], "running")
                self.assertIn("not captured", status["note"])
                self.assertIn("started: sleep 67", self.logs("console")["output"])
                stopped = self.session.call("process_stop", name="console")
                self.assertEqual(stopped["status"], "stopped")
                self.assertFalse(process_exists(supervisor))
                self.assertEqual(self.own_processes("sleep 67"), [])


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            return handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


if __name__ == "__main__":
    unittest.main()
