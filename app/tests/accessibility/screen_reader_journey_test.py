#!/usr/bin/python3
"""The real program as a screen reader meets it, over AT-SPI.

Run inside with-accessibility-bus.sh (a private session bus and virtual
display): starts korvel with private folders, then goes through it the way
a blind user would, only through the accessibility interface: every section
through its navigation entry's Press action, a task added through the
composer's field (Editable Text) and its save button, the task opened from
its row and ticked done, the settings and the account dialog opened. At
every step the expected screen must be on the accessibility tree, and no
control on screen may lack a name.

    screen_reader_journey_test.py KORVEL_EXECUTABLE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

import pyatspi

KORVEL = None

# Roles a user operates; each needs a name a screen reader can speak. Scroll
# bars are left out: they are the lists' own and a screen reader scrolls
# with its own commands.
INTERACTIVE = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_MENU_ITEM,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER,
    pyatspi.ROLE_LINK, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM,
}


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:  # the node went away while being read
        return False


def nodes(root):
    """Every node on screen under root, depth first."""
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        found.append(node)
        try:
            stack.extend(reversed([child for child in node if child is not None]))
        except Exception:
            continue
    return [n for n in found if showing(n)]


def describe(node):
    try:
        return f"{node.getRoleName()} {node.name!r}"
    except Exception:
        return "(gone)"


class ScreenReaderJourney(unittest.TestCase):
    def setUp(self):
        # pyatspi reaches the library through calls the library calls
        # deprecated (set here: the test runner resets the filters).
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        self.root = tempfile.mkdtemp(prefix="korvel-a11y-")
        env = dict(os.environ)
        for name, folder in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                             ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run"),
                             ("HOME", "home")):
            path = os.path.join(self.root, folder)
            os.makedirs(path, mode=0o700)
            env[name] = path
        self.log = open(os.path.join(self.root, "korvel.log"), "w")
        self.korvel = subprocess.Popen([KORVEL], env=env, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.app = self.wait_for(self.find_app, "korvel on the accessibility bus", 60)

    def tearDown(self):
        self.korvel.terminate()
        try:
            self.korvel.wait(10)
        except subprocess.TimeoutExpired:
            self.korvel.kill()
        self.log.close()
        # What the program said, for a failure's reader.
        with open(self.log.name, errors="replace") as said:
            sys.stderr.write(said.read()[-4000:])
        shutil.rmtree(self.root, ignore_errors=True)

    def find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == self.korvel.pid:
                    return app if any(True for _ in app) else None
            except Exception:
                continue
        return None

    def wait_for(self, probe, what, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            self.assertIsNone(self.korvel.poll(), f"korvel ended while waiting for {what}")
            result = probe()
            if result:
                return result
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}; on screen: "
                          + ", ".join(describe(n) for n in nodes(self.app) if n.name)[:3000])
            time.sleep(0.2)

    def node(self, name, role=None):
        for n in nodes(self.app):
            if n.name == name and (role is None or n.getRole() == role):
                return n
        return None

    def expect_screen(self, *names):
        """Waits until every name is on screen, then checks that every
        control on screen is named."""
        self.wait_for(lambda: all(self.node(name) for name in names),
                      "the screen with " + " / ".join(names))
        unnamed = [describe(n) for n in nodes(self.app)
                   if n.getRole() in INTERACTIVE and not (n.name or "").strip()]
        self.assertEqual(unnamed, [], f"controls without a name on the screen with {names}")

    def press(self, name, role=None):
        target = self.wait_for(lambda: self.node(name, role), f"a control named {name!r}")
        actions = target.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        self.assertIn("Press", names, f"{describe(target)} offers no Press action")
        self.assertTrue(actions.doAction(names.index("Press")))

    def type_into(self, field, text):
        """Types into a field as a screen reader user does: through Editable
        Text where the toolkit offers it (Qt 6.5 and later), otherwise by
        moving the focus there through the accessibility interface and
        typing on the keyboard."""
        try:
            editable = field.queryEditableText()
        except NotImplementedError:
            editable = None
        if editable is not None:
            self.assertTrue(editable.setTextContents(text))
            return
        self.assertTrue(field.queryComponent().grabFocus())
        self.wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED),
                      "the field to take the focus")
        # The virtual display has no window manager to give the window the
        # keyboard; the window is given it as one would.
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                  str(self.korvel.pid)], capture_output=True, text=True)
        for window in windows.stdout.split():
            subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)

    def checked(self, node):
        return node.getState().contains(pyatspi.STATE_CHECKED)

    # Latin letters: the virtual display's keyboard is the US one, and the
    # keyboard path types through it.
    TITLE = "Invoice 42"

    def test_every_step_through_the_accessibility_interface(self):
        self.expect_screen("مهامك", "أضف مهمة", "المهام", "الإعدادات")

        # Every section through its navigation entry, and back to the tasks.
        for entry, marks in (("المنبّهات", ("أضف منبّهًا",)),
                             ("الوارد", ("الوارد من التطبيقات",)),
                             ("الإعدادات", ("اربط حسابك للمزامنة",)),
                             ("المهام", ("مهامك", "أضف مهمة"))):
            self.press(entry)
            self.expect_screen(*marks)

        # A task through the composer: its name typed through Editable Text,
        # then its save button.
        self.press("أضف مهمة", pyatspi.ROLE_PUSH_BUTTON)
        self.expect_screen("اسم المهمة", "حفظ", "لاحقًا")
        field = self.wait_for(lambda: self.node("اسم المهمة", pyatspi.ROLE_TEXT),
                              "the task name field")
        self.type_into(field, self.TITLE)
        self.wait_for(lambda: field.queryText().getText(0, -1) == self.TITLE,
                      "the typed name in the field")
        self.press("حفظ")
        self.wait_for(lambda: self.node("حفظ") is None, "the composer to close")
        self.expect_screen(self.TITLE)

        # The task opened from its row, then ticked done in its details.
        row = self.wait_for(lambda: next(
            (n for n in nodes(self.app) if n.name == self.TITLE
             and n.getRole() == pyatspi.ROLE_PUSH_BUTTON), None), "the task's row")
        row.queryAction().doAction(0)
        self.expect_screen("تفاصيل المهمة", "مكتملة", "تعديل")
        done = self.node("مكتملة", pyatspi.ROLE_CHECK_BOX)
        self.assertFalse(self.checked(done))
        actions = done.queryAction()
        toggle = [actions.getName(i) for i in range(actions.nActions)].index("Toggle")
        self.assertTrue(actions.doAction(toggle))
        self.wait_for(lambda: self.checked(self.node("مكتملة", pyatspi.ROLE_CHECK_BOX)),
                      "the done box to report checked")
        self.press("إغلاق")
        self.wait_for(lambda: self.node("تفاصيل المهمة") is None, "the details to close")

        # The settings, then the account dialog from them, announced by title.
        self.press("الإعدادات")
        self.expect_screen("اربط حسابك للمزامنة")
        self.press("اربط حسابك للمزامنة")
        self.expect_screen("ربط الحساب")
        dialog = self.wait_for(lambda: next(
            (n for n in nodes(self.app) if n.getRole() == pyatspi.ROLE_DIALOG), None),
            "a dialog on the tree")
        self.assertEqual(dialog.name, "ربط الحساب")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: screen_reader_journey_test.py KORVEL_EXECUTABLE")
    KORVEL = sys.argv.pop(1)
    unittest.main()
