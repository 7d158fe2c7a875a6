"""The mechanical rules of the Thai and Chinese glossary
(src/ui_foundation/localizations/GLOSSARY.md), checked on the tables the
program embeds."""

import json
import os
import re
import unittest

SOURCE_DIR = os.environ.get("VENDREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
FOLDER = os.path.join(SOURCE_DIR, "src", "ui_foundation", "localizations")

with open(os.path.join(FOLDER, "strings.json"), encoding="utf-8") as handle:
    TABLES = json.load(handle)
with open(os.path.join(FOLDER, "GLOSSARY.md"), encoding="utf-8") as handle:
    GLOSSARY = handle.read()

LANGUAGES = ("th", "zh")

# Rows whose Thai and Chinese keep English words on purpose (page titles,
# field labels, the update feed note); the term rules leave them alone.
KEPT_AS_WRITTEN = {
    "overview", "tunnelId", "pid", "serenaMcpUrl", "credentialNameHint", "tunnelProfiles",
    "environmentAi", "processConsole", "runtimeApiKey", "aiClientDefault", "tunnelProfileField",
    "mcpProjectDefault", "updateFeedLabel", "tunnelProfileValue", "tunnelProfileLabel",
    "updateFeedDisabled",
}

PRESENCE = ["checking", "ready", "connected", "reachable", "aiActive", "starting", "reconnecting", "attention",
            "offline"]
# Badges that can stand side by side: the presence states; a project row's
# status (presence or runtime state) and its discovered badge; the update
# phases (an update error shows the attention badge); a tool card.
BADGE_GROUPS = {
    "presence": PRESENCE,
    "project row": PRESENCE + ["running", "restarting", "stopped", "discovered"],
    "update phase": ["disabled", "idle", "checking", "upToDate", "available", "downloading", "ready",
                     "applying", "attention"],
    "tool": ["ready", "missing"],
}
# Words that only mark the aspect of a state (in progress, done, again).
ASPECT_MARKERS = {"th": ["กำลัง", "แล้ว", "อยู่", "ใหม่"], "zh": ["正在", "重新", "中", "已"]}
# The same verb in two aspects, as in English.
SHARED_VERB_PAIRS = {frozenset({"connected", "reconnecting"})}

# One term per concept: a text whose English names the concept uses the
# glossary's term (any of the forms listed).
CONCEPTS = [
    ("health", r"\bhealth\b", ["ตรวจสุขภาพ"], ["健康检查"]),
    ("memories", r"\bmemories\b", ["บันทึกความจำ"], ["记忆"]),
    ("runtime API key", r"\bruntime (api )?keys?\b", ["Runtime API Key"], ["运行时 API Key"]),
    ("managed project", r"\bmanaged projects?\b", ["โปรเจกต์ในความดูแล"], ["托管项目"]),
    ("project", r"\bprojects?\b", ["โปรเจกต์"], ["项目"]),
    ("tunnel profile", r"\btunnel profiles?\b", ["โปรไฟล์ tunnel"], ["隧道配置文件"]),
    ("profile", r"\bprofiles?\b", ["โปรไฟล์"], ["配置文件"]),
    ("tunnel", r"(?<![\w-])tunnels?(?![\w-])", ["tunnel"], ["隧道"]),
    ("token", r"\btokens?\b", ["โทเค็น"], ["Token"]),
    ("update", r"\bupdates?\b", ["อัปเดต"], ["更新"]),
    ("stop", r"\bstop", ["หยุด"], ["停止"]),
    ("restart", r"\brestart", ["รีสตาร์ท"], ["重启"]),
    ("uninstall", r"\buninstall", ["ถอนการติดตั้ง"], ["卸载"]),
    ("key", r"\bkeys?\b", ["คีย์", "Key"], ["Key"]),
    ("activity", r"\bactivity\b", ["กิจกรรม"], ["活动"]),
    ("log", r"\blog(s|ging)?\b", ["บันทึก"], ["日志"]),
    ("control plane", r"\bcontrol plane\b", ["ระบบควบคุม"], ["控制平面"]),
    ("endpoint", r"\bendpoints?\b", ["ปลายทาง"], ["端点"]),
]

# Chinese texts about a profile's running state or its restart name the
# tunnel: 配置文件 there reads as a file that is busy or restarted.
CHINESE_PROFILE_AS_TUNNEL = {
    "startUnavailableBusy", "profileBusyControlUnavailable", "profileRestartReadyOnly", "restartAfterSave",
    "launchAtLoginDetail",
}

# "Discovered" is a state: the word stands with the marks of a state (Thai
# ที่… / …แล้ว / …จาก, Chinese 已 / 未 / 中), never as a verb the user is told to do.
DISCOVERED_STATE = {
    "th": ("ค้นพบ", re.compile(r"(ที่|แอป)ค้นพบ|ค้นพบ(แล้ว|จาก)")),
    "zh": ("发现", re.compile(r"[已未中]发现")),
}

# Words that read as another concept and appear in no text at all.
FORBIDDEN = [
    ("th", "หน่วยความจำ", "computer memory, not Serena's memories"),
    ("th", "ที่จัดการ", "a cut-off clause; managed projects are โปรเจกต์ในความดูแล"),
    ("zh", "负载", "load, not the data sent"),
]

# Texts that name a button, a field or a state quote that label as it is shown.
QUOTED_LABELS = [
    ("tunnelIdPrefixError", ["openAiTunnelId"]),
    ("tunnelIdLengthError", ["openAiTunnelId"]),
    ("tunnelIdCharactersError", ["openAiTunnelId"]),
    ("openAiTunnelIdValue", ["openAiTunnelId"]),
    ("projectFolderMissing", ["projectFolder"]),
    ("runtimeApiKeyForApply", ["saveApply"]),
    ("restartAfterSave", ["saveApply"]),
    ("discoveredRemoveDetail", ["manage"]),
    ("stopBeforeRemoving", ["remove"]),
    ("startUnavailableBusy", ["restart", "attention"]),
    ("profileRestartReadyOnly", ["ready", "attention"]),
    ("statusNotificationsDetail", ["aiActive", "connected"]),
    ("runtimeControlEnabledDetail", ["start", "stop", "restart"]),
    ("autoStartRestartStatus", ["autoStart", "autoRestartAfterCrash"]),
    ("installTunnelRefresh", ["refresh"]),
    ("installTunnelRefreshProfiles", ["refreshProfiles"]),
    ("requiredToolsSetupDetail", ["startInstallation"]),
    ("doctorProfile", ["doctor"]),
    ("editYamlProfile", ["editYaml"]),
    ("failureSerenaUnusableNext", ["validateConnect"]),
    ("failureValidateProfileNext", ["openAiTunnelId"]),
    ("failureControlPlaneNext", ["openAiTunnelId"]),
    ("needsProjectName", ["projectName"]),
    ("needsProjectFolder", ["projectFolder"]),
    ("needsProfileName", ["tunnelProfileName"]),
    ("needsTunnelId", ["openAiTunnelId"]),
]

# The pages of the navigation, by the English name a text gives them.
PAGES = {"Overview": "overview", "Projects": "projects", "Profiles": "profiles",
         "Activity": "activity", "Environment": "environment"}
PAGE_MENTION = re.compile(r"\bthe (\w+) page\b")

REMOVE_TERMS = {"th": ["นำ", "ออก"], "zh": ["移除"]}
DELETE_TERM = {"th": "ลบ", "zh": "删除"}


def plain_words(text):
    """The text without placeholders, <names>, paths and identifiers."""
    words = (word for word in text.split() if not re.search(r"[{}<>./_]", word))
    return " ".join(words)


def stem(text, language):
    for marker in ASPECT_MARKERS[language]:
        text = text.replace(marker, "")
    return text.strip()


def english_kept_words():
    """The words the glossary keeps in English, for both languages and for each."""
    section = GLOSSARY.split("## Words that stay in English", 1)[1]
    kept = {"th": set(), "zh": set()}
    for paragraph in section.split("\n\n"):
        names = set()
        for quoted in re.findall(r"`([^`]+)`", paragraph):
            names.update(word.lower() for word in re.findall(r"[A-Za-z][A-Za-z-]*", quoted))
        if paragraph.startswith("Thai also keeps"):
            kept["th"] |= names
        elif paragraph.startswith("Chinese also keeps"):
            kept["zh"] |= names
        else:
            kept["th"] |= names
            kept["zh"] |= names
    return kept


class GlossaryRulesTest(unittest.TestCase):

    def test_tables_hold_the_same_keys(self):
        for language in LANGUAGES:
            self.assertEqual(list(TABLES[language]), list(TABLES["en"]), language)

    def test_state_badges_read_clearly_apart(self):
        for language in LANGUAGES:
            table = TABLES[language]
            for group, keys in BADGE_GROUPS.items():
                for i, first in enumerate(keys):
                    for second in keys[i + 1:]:
                        with self.subTest(language=language, group=group, pair=(first, second)):
                            self.assertNotEqual(table[first], table[second])
                            if frozenset({first, second}) in SHARED_VERB_PAIRS:
                                continue
                            a, b = stem(table[first], language), stem(table[second], language)
                            self.assertFalse(a in b or b in a,
                                             f"“{table[first]}” and “{table[second]}” share the word “{min(a, b, key=len)}”")

    def test_each_concept_has_one_term(self):
        for concept, english_pattern, *terms in CONCEPTS:
            pattern = re.compile(english_pattern, re.IGNORECASE)
            for key, english in TABLES["en"].items():
                if key in KEPT_AS_WRITTEN or not pattern.search(plain_words(english)):
                    continue
                for language, forms in zip(LANGUAGES, terms):
                    text = TABLES[language][key]
                    if concept == "profile" and language == "zh" and key in CHINESE_PROFILE_AS_TUNNEL:
                        forms = ["隧道"]
                    with self.subTest(concept=concept, key=key, language=language):
                        self.assertTrue(any(form.lower() in text.lower() for form in forms),
                                        f"{text!r} does not use {forms}")

    def test_thai_writes_tunnel_profile_in_thai_order(self):
        # ชื่อโปรไฟล์ tunnel, never the English order next to โปรไฟล์.
        for key, text in TABLES["th"].items():
            if key in KEPT_AS_WRITTEN:
                continue
            with self.subTest(key=key):
                self.assertNotIn("tunnel profile", text.lower())

    def test_discovered_is_a_state_never_an_order(self):
        for language, (word, state) in DISCOVERED_STATE.items():
            for key, text in TABLES[language].items():
                with self.subTest(language=language, key=key):
                    self.assertEqual(text.count(word), len(state.findall(text)), text)

    def test_forbidden_words_appear_nowhere(self):
        for language, word, reason in FORBIDDEN:
            for key, text in TABLES[language].items():
                with self.subTest(language=language, key=key):
                    self.assertNotIn(word, text, reason)

    def test_removing_never_reads_as_deleting(self):
        # Remove takes a project out of the app (or a secret out of the store);
        # only uninstalling a tool erases files.
        remove_keys = [key for key, english in TABLES["en"].items()
                       if re.search(r"\bremov", english, re.IGNORECASE) and not key.startswith("uninstall")]
        self.assertIn("removeProjectTitle", remove_keys)
        self.assertIn("remove", remove_keys)
        for language in LANGUAGES:
            for key in remove_keys:
                text = TABLES[language][key]
                with self.subTest(language=language, key=key):
                    self.assertNotIn(DELETE_TERM[language], text)
                    for part in REMOVE_TERMS[language]:
                        self.assertIn(part, text)

    def test_thai_checking_word_is_kept_for_the_checking_state(self):
        users = [key for key, text in TABLES["th"].items() if "ตรวจสอบ" in text]
        self.assertEqual(users, ["checking"])

    def test_texts_quote_the_labels_they_name(self):
        for language in LANGUAGES:
            table = TABLES[language]
            for key, labels in QUOTED_LABELS:
                for label in labels:
                    with self.subTest(language=language, key=key, label=label):
                        self.assertIn(table[label], table[key])

    def test_texts_name_pages_by_their_navigation_label(self):
        # "on the Environment page" reads หน้า “สภาพแวดล้อม” / “环境”页面, with
        # the label the sidebar shows.
        mentions = [(key, PAGES[page]) for key, english in TABLES["en"].items()
                    for page in PAGE_MENTION.findall(english)]
        self.assertIn(("failureCredentialNext", "environment"), mentions)
        self.assertIn(("discoveredRemoveDetail", "profiles"), mentions)
        forms = {"th": "หน้า “{}”", "zh": "“{}”页面"}
        for language in LANGUAGES:
            for key, page in mentions:
                with self.subTest(language=language, key=key, page=page):
                    self.assertIn(forms[language].format(TABLES[language][page]), TABLES[language][key])

    def test_english_words_are_only_those_the_glossary_keeps(self):
        kept = english_kept_words()
        self.assertIn("serena", kept["th"])
        self.assertIn("token", kept["zh"])
        self.assertNotIn("token", kept["th"])
        for language in LANGUAGES:
            for key, text in TABLES[language].items():
                if key in KEPT_AS_WRITTEN:
                    continue
                stray = [word for word in re.findall(r"[A-Za-z][A-Za-z-]*", plain_words(text))
                         if word.lower() not in kept[language]]
                with self.subTest(language=language, key=key):
                    self.assertEqual(stray, [], text)


if __name__ == "__main__":
    unittest.main()
