"""Creates a managed project in a running Vendrel the way a person does,
through its window as assistive technology sees it (AT-SPI): Projects, New
MCP project, the folder chosen in the folder dialog (which names the
project after it), a runtime key added through "Add key", the tunnel
profile named, the tunnel ID pasted, Validate & Connect, Done; then waits
until the project's card says it runs.

Usage: new_project_driver.py <folder> <profile> <tunnel id> <key alias> <key>
Prints "tunnel-pid=<n> serena-pid=<n>" as the card shows them.
Needs python3-gi and the AT-SPI typelib (gir1.2-atspi-2.0).
"""

import os
import re
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP_NAME = "Vendrel"

# The typelib of bookworm offers no other way to an action's name.
warnings.filterwarnings("ignore", r"Atspi\.Action\.get_action_name is deprecated", DeprecationWarning)


class DriverError(Exception):
    pass


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP_NAME:
            return app
    return None


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def enabled(node):
    return node.get_state_set().contains(Atspi.StateType.ENABLED)


def descendants(node):
    """Every showing descendant, depth first."""
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        try:
            if not showing(child):
                continue
        except gi.repository.GLib.Error:
            continue  # gone meanwhile
        yield child
        yield from descendants(child)


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, -1)
    except Exception:
        return ""


def outline(node, depth=0, lines=None):
    """The showing tree as text, for a failure report."""
    if lines is None:
        lines = []
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        role = child.get_role_name()
        line = "  " * depth + f"{role} {child.get_name()!r}"
        if role == "text":
            line += f" = {text_of(child)!r}"
        if not showing(child):
            lines.append(line + " (not showing)")
            continue
        lines.append(line)
        outline(child, depth + 1, lines)
    return lines


def wait(what, find, seconds):
    """Polls find() until it gives something; fails with the window's outline."""
    deadline = time.monotonic() + seconds
    while True:
        app = application()
        if app is not None:
            try:
                found = find(app)
            except gi.repository.GLib.Error:
                found = None  # the tree changed under the walk: look again
            if found:
                return found
        if time.monotonic() > deadline:
            report = "\n".join(outline(app)) if app is not None else "(no Vendrel on the accessibility bus)"
            raise DriverError(f"timed out waiting for {what}\n--- the window as shown:\n{report}")
        time.sleep(0.2)


def by(role, name):
    def find(app):
        for node in descendants(app):
            if node.get_role_name() == role and node.get_name() == name:
                return node
        return None
    return find


def press(role_name, seconds=30):
    """Presses the button once it is there and enabled."""
    def find(app):
        node = by(*role_name)(app)
        return node if node is not None and enabled(node) else None
    node = wait(f"the {role_name[1]!r} button enabled", find, seconds)
    for i in range(Atspi.Action.get_n_actions(node)):
        if Atspi.Action.get_action_name(node, i) == "Press":
            Atspi.Action.do_action(node, i)
            return
    raise DriverError(f"the {role_name[1]!r} button cannot be pressed")


def fill(role_name, text, seconds=30):
    node = wait(f"the {role_name[1]!r} field", by(*role_name), seconds)
    if not Atspi.EditableText.set_text_contents(node, text):
        raise DriverError(f"the {role_name[1]!r} field refused its text")
    if role_name[0] == "text":
        wait(f"the {role_name[1]!r} field to hold {text!r}",
             lambda app: text_of(by(*role_name)(app) or node) == text, 10)


def chosen_entry(box):
    """The entry a drop-down shows: its description, as its name is its field's."""
    return (box.get_description() or "") if box is not None else ""


def unnamed_focus_stops(app):
    """Every showing control Tab can reach whose name is empty."""
    return [f"{n.get_role_name()} in {n.get_parent().get_role_name()}" for n in descendants(app)
            if n.get_state_set().contains(Atspi.StateType.FOCUSABLE) and enabled(n) and not (n.get_name() or "").strip()
            and n.get_parent() is not None and n.get_parent().get_role_name() != "combo box"]


def every_focus_stop_named(where):
    for _ in range(25):
        app = application()
        try:
            unnamed = unnamed_focus_stops(app) if app is not None else ["(no Vendrel on the accessibility bus)"]
            break
        except gi.repository.GLib.Error:
            # A control went away during the walk (the page was still being
            # laid out): walk the window as it stands now.
            time.sleep(0.2)
    else:
        raise DriverError(f"the window kept changing while its focus stops {where} were read")
    if unnamed:
        raise DriverError(f"unnamed focus stops {where}: {unnamed}")


def button(name):
    return ("push button", name)


def field(name):
    return ("text", name)


def main(folder, profile, tunnel_id, alias, key):
    project = os.path.basename(folder.rstrip("/"))
    wait("the main window", lambda app: app.get_child_count() > 0, 90)
    press(button("Projects"))
    every_focus_stop_named("on the Projects page")
    press(button("New MCP project"))

    # Nothing can run before a key is chosen, and the dialog says so.
    validate = wait("Validate & Connect", by(*button("Validate & Connect")), 30)
    if enabled(validate):
        raise DriverError("Validate & Connect is enabled before anything was entered")
    if not validate.get_description():
        raise DriverError("Validate & Connect is disabled without saying why")

    # Every control is named for what it is: the folder button for what it
    # does, the key box by its field (its entry is its value).
    wait("the key box named by its field", by("combo box", "Runtime API Key"), 30)
    every_focus_stop_named("in New MCP project")

    # The folder button opens the folder dialog; the folder's name becomes
    # the project's.
    press(button("Choose project folder"))
    fill(field("Directory:"), folder)
    press(button("Select"))
    wait("the chosen folder in the dialog",
         lambda app: text_of(by(*field("Project folder"))(app)) == folder, 30)
    wait(f"the project named {project!r} after its folder",
         lambda app: text_of(by(*field("Project name"))(app)) == project, 10)

    press(button("Add key"))
    fill(field("Alias"), alias)
    fill(("password text", "Runtime API Key"), key)
    press(button("Save"))
    wait("the new key chosen in the dialog", lambda app: alias in chosen_entry(by("combo box", "Runtime API Key")(app)),
         30)

    fill(field("Tunnel profile name"), profile)
    fill(field("OpenAI tunnel ID"), tunnel_id)
    press(button("Validate & Connect"))
    wait("the Done button", by(*button("Done")), 180)
    # Each stage's outcome in words.
    for outcome in ("Doctor checks passed.", "Tunnel is ready and has reached the control plane.",
                    "Managed project registered."):
        wait(f"the stage outcome {outcome!r}", by("label", outcome), 10)
    press(button("Done"))

    # The card of the new project, on the Projects page, says it runs.
    running = re.compile(r"^Running - Tunnel PID (\d+), Serena PID (\d+)$")

    def card_running(app):
        for card in descendants(app):
            if card.get_role_name() != "frame":
                continue
            names = [n.get_name() or "" for n in descendants(card)]
            if project not in names:
                continue
            for name in names:
                match = running.match(name)
                if match:
                    return match
        return None

    match = wait(f"the card of {project!r} showing it running", card_running, 120)
    print(f"tunnel-pid={match.group(1)} serena-pid={match.group(2)}")


if __name__ == "__main__":
    Atspi.init()
    try:
        main(*sys.argv[1:6])
    except DriverError as error:
        print(f"FAILED: {error}", file=sys.stderr)
        sys.exit(1)
