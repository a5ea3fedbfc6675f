#!/usr/bin/python3
"""Tests of scripts/android/sepolicy.py: the labels and app domains it gives
against what Android's own files say, each release's file_contexts and
seapp_contexts, and one build with its cache and its lock.

  python3 scripts/android/test_sepolicy.py [-v] [unittest options]

Needs the kit beside the checkout (../shared/android-sepolicy-kit) and
Debian's m4, checkpolicy, secilc and setools; the build cases take about
20 s."""
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sepolicy  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sepolicy.py")
ALL = sepolicy.RELEASES
FROM_11 = ALL[1:]


def make_tree(root, entries):
    """ENTRIES: (path, kind) with kind "dir", "file" or "link"; parents are
    made as directories."""
    for path, kind in entries:
        full = root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if kind == "dir":
            os.makedirs(full, exist_ok=True)
        elif kind == "file":
            open(full, "w").close()
        else:
            os.symlink("elsewhere", full)


def labels(root, contexts, **options):
    out, err = io.StringIO(), io.StringIO()
    sepolicy.label(root, contexts, out=out, err=err, **options)
    found = {}
    for line in out.getvalue().splitlines():
        path, context = line.split("\t")
        found[path] = context
    return found, err.getvalue()


# Paths whose labels Android's file_contexts fixes, and the type each gets,
# for the releases named (a case holds for each of them).
LABELS = [
    ("/", "dir", "rootfs", ALL),
    ("/init", "file", "init_exec", ALL),
    ("/system/bin/init", "file", "init_exec", ALL),
    ("/system/bin/sh", "file", "shell_exec", ALL),
    # "--": only a regular file is the shell; a link there is system_file.
    ("/system/bin/sh", "link", "system_file", ALL),
    ("/system/bin/toybox", "file", "toolbox_exec", ALL),
    ("/system/bin/ls", "link", "system_file", ALL),
    ("/system/bin/app_process64", "file", "zygote_exec", ALL),
    ("/system/bin/app_process32", "file", "zygote_exec", ALL),
    # The link zygote is started through is no zygote_exec itself.
    ("/system/bin/app_process", "link", "system_file", ALL),
    ("/system/etc/app_filter.bpf", "file", "system_file", ALL),
    ("/data", "dir", "system_data_file", ("10",)),
    ("/data", "dir", "system_data_root_file", FROM_11),
    ("/data/local", "dir", "system_data_file", ALL),
    ("/data/local/tmp", "dir", "shell_data_file", ALL),
    ("/data/local/tmp/business_uid_holder_process_test", "file", "shell_data_file", ALL),
    # A longer stem beats a shorter one that matches too.
    ("/data/local/tmp/ltp/test", "file", "nativetest_data_file", ALL),
    ("/data/app/~~Zm9v/org.example.app-YmFy/lib/arm64/libdriver.so", "file",
     "apk_data_file", ALL),
    ("/data/app/~~Zm9v/org.example.app-YmFy/lib/arm64", "dir", "apk_data_file", ALL),
    # The two-level layout of /data/app came with 11; 10 knows only one.
    ("/data/app/~~Zm9v/org.example.app-YmFy/oat/arm64/base.odex", "file",
     "dalvikcache_data_file", FROM_11),
    ("/data/app/~~Zm9v/org.example.app-YmFy/oat/arm64/base.odex", "file", "apk_data_file",
     ("10",)),
    ("/data/app/org.example.app-1/oat/arm64/base.odex", "file", "dalvikcache_data_file", ALL),
    # Without installd's labelling, an app's data directory is plain data.
    ("/data/data/org.example.other", "dir", "system_data_file", ALL),
    ("/data/user/0", "link", "system_data_file", ALL),
    ("/data/user", "dir", "system_data_file", ALL[:4]),
    ("/data/user", "dir", "system_userdir_file", ("14", "15")),
    ("/dev", "dir", "device", ALL),
    ("/dev/console", "file", "console_device", ALL),
    ("/dev/kmsg", "file", "kmsg_device", ALL),
    ("/dev/null", "file", "null_device", ALL),
    ("/dev/something-else", "file", "device", ALL),
    ("/sys", "dir", "sysfs", ALL),
    ("/proc", "dir", "rootfs", ALL),
]


class ReleaseLabels(unittest.TestCase):
    def test_each_release_labels_the_device_paths_as_android_does(self):
        for release in ALL:
            cases = [case for case in LABELS if release in case[3]]
            with tempfile.TemporaryDirectory() as work:
                contexts = os.path.join(work, "file_contexts")
                with open(contexts, "w") as handle:
                    handle.write(sepolicy.release_file_contexts(release))
                # A file and a link cannot share a path: each kind in a tree of its own.
                for kind in ("dir", "file", "link"):
                    root = os.path.join(work, kind)
                    os.mkdir(root)
                    chosen = [(p, k) for p, k, _, _ in cases if k == kind or p == "/"]
                    make_tree(root, [(p, k) for p, k in chosen if p != "/"])
                    found, _ = labels(root, contexts)
                    for path, case_kind, expected, _ in cases:
                        if case_kind != kind:
                            continue
                        with self.subTest(release=release, path=path, kind=kind):
                            self.assertEqual(found.get(path), "u:object_r:%s:s0" % expected)

    def test_an_app_data_directory_gets_the_type_and_level_of_its_app(self):
        apps = [("13", 33, 10101, "app_data_file:s0:c101,c256,c512,c768"),
                ("13", 27, 10102, "app_data_file:s0:c512,c768"),
                ("10", 29, 10101, "app_data_file:s0:c101,c256,c512,c768"),
                ("15", 35, 10150, "app_data_file:s0:c150,c256,c512,c768")]
        for release, sdk, uid, expected in apps:
            with tempfile.TemporaryDirectory() as work, self.subTest(release=release, sdk=sdk):
                contexts = os.path.join(work, "file_contexts")
                with open(contexts, "w") as handle:
                    handle.write(sepolicy.release_file_contexts(release))
                seapp = os.path.join(work, "seapp_contexts")
                with open(seapp, "w") as handle:
                    handle.write(sepolicy.kit_file(release, "private/seapp_contexts"))
                root = os.path.join(work, "root")
                make_tree(root, [("/data/data/org.example.app/files/work", "dir"),
                                 ("/data/data/org.example.app/lib.so", "file"),
                                 ("/data/data/org.example.apps", "dir")])
                found, _ = labels(root, contexts,
                                  apps=[("/data/data/org.example.app", sdk, uid)])
                for path in ("/data/data/org.example.app", "/data/data/org.example.app/files",
                             "/data/data/org.example.app/files/work",
                             "/data/data/org.example.app/lib.so"):
                    self.assertEqual(found[path], "u:object_r:" + expected, path)
                # A neighbour whose name begins the same is not the app's.
                self.assertEqual(found["/data/data/org.example.apps"],
                                 "u:object_r:system_data_file:s0")
                self.assertEqual(found["/data/data"], "u:object_r:system_data_file:s0")


# A file_contexts of our own, one entry for each rule of precedence.
FIXTURE = r"""
/(.*)?                  u:object_r:any:s0
/a(/.*)?                u:object_r:a_tree:s0
/a/b                    u:object_r:a_b_exact:s0
/a/b.*                  u:object_r:a_b_prefix:s0
/a/bc(/.*)?             u:object_r:a_bc_tree:s0
/a/bc/[^/]+             u:object_r:a_bc_any:s0
/a/bc/[^/]+x            u:object_r:a_bc_longer:s0
/k/f(/.*)?      --      u:object_r:k_regular:s0
/k/f(/.*)?      -d      u:object_r:k_directory:s0
/k/f(/.*)?              u:object_r:k_any:s0
/t/x(/.*)?              u:object_r:tie_first:s0
/t/x(/.*)?              u:object_r:tie_second:s0
/q/build\.prop          u:object_r:escaped:s0
/q/build\.pro(p)?       u:object_r:longer_expression:s0
/q/.*                   u:object_r:q_any:s0
/n/skip(/.*)?           <<none>>
"""

PRECEDENCE = [
    # path, kind, the type (None: no line)
    ("/", "dir", "any"),
    ("/zzz", "file", "any"),
    ("/a", "dir", "a_tree"),
    ("/a/b", "file", "a_b_exact"),          # written out in full beats every expression
    ("/a/bx", "file", "a_b_prefix"),        # a longer stem beats /a(/.*)?
    ("/a/bc", "dir", "a_bc_tree"),          # stem /a/bc beats stem /a/b
    ("/a/bc/y", "file", "a_bc_any"),        # the same stem, the longer expression wins
    ("/a/bc/yx", "file", "a_bc_longer"),    # longer again
    ("/k/f", "dir", "k_directory"),         # a file kind beats none
    ("/k/f/g", "file", "k_regular"),
    ("/k/f/h", "link", "k_any"),            # neither kind fits a link
    ("/t/x", "file", "tie_second"),         # a full tie: the later line
    ("/q/build.prop", "file", "escaped"),   # an escaped dot is no metacharacter
    ("/q/build.pro", "file", "longer_expression"),
    ("/q/buildxprop", "file", "q_any"),     # ...and matches a dot only
    ("/n/skip", "dir", None),
    ("/n/skip/inner", "file", None),
    ("/n", "dir", "any"),
]


class Precedence(unittest.TestCase):
    def test_the_most_specific_matching_entry_wins(self):
        with tempfile.TemporaryDirectory() as work:
            contexts = os.path.join(work, "file_contexts")
            with open(contexts, "w") as handle:
                handle.write(FIXTURE)
            for kind in ("dir", "file", "link"):
                root = os.path.join(work, kind)
                os.mkdir(root)
                make_tree(root, [(p, k) for p, k, _ in PRECEDENCE if k == kind and p != "/"])
                found, err = labels(root, contexts, prefix="/machine/device")
                for path, case_kind, expected in PRECEDENCE:
                    if case_kind != kind and path != "/":
                        continue
                    inside = "/machine/device" + (path if path != "/" else "")
                    with self.subTest(path=path, kind=case_kind):
                        self.assertEqual(found.get(inside),
                                         expected and "u:object_r:%s:s0" % expected)
                if kind == "dir":
                    self.assertIn("no context for /n/skip\n", err)

    def test_entries_are_anchored_and_dot_matches_a_newline_free_path_only_whole(self):
        entries = sepolicy.by_specificity(sepolicy.parse_file_contexts(
            "/x/y  u:object_r:exact:s0\n/x/y[0-9]  u:object_r:digit:s0\n"))
        self.assertIsNone(sepolicy.lookup(entries, "/x/y/z", 0o100644))
        self.assertIsNone(sepolicy.lookup(entries, "/a/x/y", 0o100644))
        self.assertEqual(sepolicy.lookup(entries, "/x/y7", 0o100644), "u:object_r:digit:s0")

    def test_a_line_it_does_not_understand_is_refused(self):
        for text in ("/a -x u:object_r:t:s0\n", "/a b c d\n", "/a(  u:object_r:t:s0\n"):
            with self.subTest(text=text), self.assertRaises(sepolicy.Failure):
                sepolicy.parse_file_contexts(text)


# Target SDK, uid, and the domain and level that each release gives.
APPS = {
    "13": [(33, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (32, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (31, 10101, "untrusted_app_30", "s0:c101,c256,c512,c768"),
           (30, 10101, "untrusted_app_30", "s0:c101,c256,c512,c768"),
           (29, 10101, "untrusted_app_29", "s0:c101,c256,c512,c768"),
           # 28 has levelFrom=all, 26 and 27 levelFrom=user.
           (28, 10101, "untrusted_app_27", "s0:c101,c256,c512,c768"),
           (27, 10102, "untrusted_app_27", "s0:c512,c768"),
           (26, 10102, "untrusted_app_27", "s0:c512,c768"),
           (25, 10103, "untrusted_app_25", "s0:c512,c768"),
           (1, 10103, "untrusted_app_25", "s0:c512,c768"),
           # App id 10261 is 261 past the first: c5 and c257.  User 10.
           (33, 10261, "untrusted_app", "s0:c5,c257,c512,c768"),
           (33, 1010123, "untrusted_app", "s0:c123,c256,c522,c768"),
           (27, 1010123, "untrusted_app_27", "s0:c522,c768"),
           # User 256: the user's second category moves.
           (33, 25610123, "untrusted_app", "s0:c123,c256,c512,c769"),
           (33, 19999, "untrusted_app", "s0:c15,c295,c512,c768")],
    "10": [(29, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (28, 10101, "untrusted_app_27", "s0:c101,c256,c512,c768")],
    "11": [(30, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (29, 10101, "untrusted_app_29", "s0:c101,c256,c512,c768")],
    "12": [(31, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (29, 10101, "untrusted_app_29", "s0:c101,c256,c512,c768")],
    "14": [(34, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (33, 10101, "untrusted_app_32", "s0:c101,c256,c512,c768"),
           (30, 10101, "untrusted_app_30", "s0:c101,c256,c512,c768")],
    "15": [(35, 10101, "untrusted_app", "s0:c101,c256,c512,c768"),
           (32, 10101, "untrusted_app_32", "s0:c101,c256,c512,c768"),
           (25, 10101, "untrusted_app_25", "s0:c512,c768")],
}


class Apps(unittest.TestCase):
    def test_each_release_gives_an_untrusted_app_its_domain_and_level(self):
        for release, cases in APPS.items():
            for sdk, uid, domain, level in cases:
                with self.subTest(release=release, sdk=sdk, uid=uid):
                    found = sepolicy.app(release, sdk, uid)
                    self.assertEqual((found["domain"], found["domain_level"]), (domain, level))
                    self.assertEqual((found["type"], found["type_level"]),
                                     ("app_data_file", level))

    def test_the_command_prints_domain_level_type_and_level(self):
        done = subprocess.run([sys.executable, SCRIPT, "app", "13", "33", "10101"],
                              stdout=subprocess.PIPE, universal_newlines=True, check=True)
        self.assertEqual(done.stdout, "untrusted_app s0:c101,c256,c512,c768 app_data_file"
                                      " s0:c101,c256,c512,c768\n")

    def test_a_uid_that_is_no_apps_is_refused(self):
        for uid in (2000, 1000, 9999, 20000, 90000, 100000 + 1000):
            with self.subTest(uid=uid), self.assertRaises(sepolicy.Failure):
                sepolicy.app("13", 33, uid)

    def test_precedence_of_our_own_entries(self):
        rules = sepolicy.parse_seapp("\n".join([
            "user=_app domain=plain type=app_data_file levelFrom=user",
            "user=_app minTargetSdkVersion=30 domain=newer type=app_data_file levelFrom=all",
            "user=_app seinfo=default domain=by_seinfo levelFrom=app",
            "user=_app seinfo=platform minTargetSdkVersion=40 domain=platform_only",
            "user=_app seinfo=default name=org.* domain=short_prefix",
            "user=_app seinfo=default name=org.example.* domain=by_prefix",
            "user=_app seinfo=default name=org.example.app domain=by_name level=s0:c9",
            "user=_app name=net.example.app domain=name_without_seinfo",
            "user=_app isPrivApp=true minTargetSdkVersion=1 domain=privileged",
            "user=_app fromRunAs=true domain=run_as",
            "user=_app isEphemeralApp=true domain=ephemeral",
            "isSystemServer=true domain=system_server",
            "neverallow user=_app domain=system_server",
        ]))
        cases = [
            # package, sdk, domain, level
            (None, 10, "by_seinfo", "s0:c101,c256"),       # seinfo= ranks above SDK levels
            ("net.example.app", 10, "by_seinfo", "s0:c101,c256"),  # ...and above name=
            ("org.example.other", 10, "by_prefix", "s0"),  # the longer prefix first
            ("org.other", 10, "short_prefix", "s0"),
            ("org.example.app", 10, "by_name", "s0:c9"),   # a fixed name above a prefix
        ]
        for package, sdk, domain, level in cases:
            with self.subTest(package=package):
                found = sepolicy.app_lookup(rules, sdk, 10101, package)
                self.assertEqual((found["domain"], found["domain_level"]), (domain, level))
                # The data type comes from the first entry that names one.
                self.assertEqual(found["type"], "app_data_file")
                self.assertEqual(found["type_level"], "s0:c101,c256,c512,c768" if sdk >= 30
                                 else "s0:c512,c768")
        without_seinfo = [r for r in rules if r.get("seinfo") != "default"]
        self.assertEqual(sepolicy.app_lookup(without_seinfo, 29, 10101, "net.example.app")
                         ["domain"], "name_without_seinfo")
        self.assertEqual(sepolicy.app_lookup(without_seinfo, 29, 10101)["domain"], "plain")
        self.assertEqual(sepolicy.app_lookup(without_seinfo, 30, 10101)["domain"], "newer")


class Build(unittest.TestCase):
    """One release's build: what it writes, its cache and its lock."""

    def test_a_build_is_made_once_and_then_reused(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "out")
            command = [sys.executable, SCRIPT, "build", "13", out]
            # Two callers at once: one builds, the other waits and reuses it.
            first = subprocess.Popen(command, stderr=subprocess.PIPE, universal_newlines=True)
            second = subprocess.Popen(command, stderr=subprocess.PIPE, universal_newlines=True)
            said = [first.communicate()[1], second.communicate()[1]]
            self.assertEqual([first.returncode, second.returncode], [0, 0], said)
            built = [s for s in said if "Android 13 (arm64, user):" in s]
            reused = [s for s in said if "is up to date" in s]
            self.assertEqual((len(built), len(reused)), (1, 1), said)

            with open(os.path.join(out, "policy"), "rb") as handle:
                policy = handle.read()
            # The binary policy's magic and the string that follows it.
            self.assertEqual(policy[:4], bytes.fromhex("8cff7cf9"))
            self.assertEqual(policy[8:16], b"SE Linux")
            self.assertEqual(policy[16:20], bytes.fromhex("1e000000"))  # version 30
            with open(os.path.join(out, "zygote-console")) as handle:
                self.assertIn("added: " + sepolicy.EXTRA_RULE, handle.read())
            rules = subprocess.run(["sesearch", "-A", "-t", "console_device", "-c", "chr_file",
                                    os.path.join(out, "policy")], stdout=subprocess.PIPE,
                                   universal_newlines=True, check=True).stdout
            self.assertIn(sepolicy.EXTRA_RULE, rules)
            with open(os.path.join(out, "file_contexts")) as handle:
                self.assertEqual(handle.read(), sepolicy.release_file_contexts("13"))
            with open(os.path.join(out, "seapp_contexts")) as handle:
                self.assertEqual(handle.read(), sepolicy.kit_file("13", "private/seapp_contexts"))

            stamp = os.path.join(out, "digest")
            before = os.stat(os.path.join(out, "policy")).st_mtime_ns
            self.assertFalse(sepolicy.build("13", out, log=io.StringIO()))
            self.assertEqual(os.stat(os.path.join(out, "policy")).st_mtime_ns, before)
            # Another digest (an input changed): built again.
            with open(stamp, "w") as handle:
                handle.write("0" * 64)
            self.assertTrue(sepolicy.build("13", out, log=io.StringIO()))
            self.assertNotEqual(os.stat(os.path.join(out, "policy")).st_mtime_ns, before)
            self.assertEqual(sorted(n for n in os.listdir(out) if not n.startswith(".")),
                             ["build.log", "digest", "file_contexts", "policy",
                              "seapp_contexts", "zygote-console"])

    def test_every_input_of_a_build_changes_its_digest(self):
        base = sepolicy.inputs_digest("13", "arm64", "user")
        self.assertEqual(sepolicy.inputs_digest("13", "arm64", "user"), base)
        with tempfile.TemporaryDirectory() as work:
            extra = os.path.join(work, "extra.cil")
            with open(sepolicy.EXTRA_CIL) as source, open(extra, "w") as handle:
                handle.write(source.read() + "; another comment\n")
            changed = {
                "release": sepolicy.inputs_digest("14", "arm64", "user"),
                "arch": sepolicy.inputs_digest("13", "arm", "user"),
                "variant": sepolicy.inputs_digest("13", "arm64", "userdebug"),
                "extra CIL": sepolicy.inputs_digest("13", "arm64", "user", extra=extra),
            }
        versions = sepolicy.tool_versions
        try:
            sepolicy.tool_versions = lambda: versions()[:-1] + ["setools 0.0"]
            changed["a tool's version"] = sepolicy.inputs_digest("13", "arm64", "user")
        finally:
            sepolicy.tool_versions = versions
        for what, digest in changed.items():
            with self.subTest(what=what):
                self.assertNotEqual(digest, base)

    def test_anything_beyond_zygotes_rule_is_refused(self):
        # Each extra CIL beside zygote's rule, and what the refusal names.
        wider = [
            # shell already has a console rule: the new permission shows as
            # that rule changed.
            ("(allow shell console_device (chr_file (setattr)))",
             "allow shell console_device:chr_file"),
            # No rule's text changes, but shell gains every rule of the
            # attribute (binderservicedomain's open of the console among them).
            ("(typeattributeset binderservicedomain (shell))", "declaration or an attribute"),
            ("(typetransition zygote shell_data_file file app_data_file)",
             "type_transition zygote shell_data_file:file app_data_file"),
        ]
        release = "10"
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            sepolicy.unpack(sepolicy.checked_tarball(release)[0], tree)
            cil = sepolicy.plat_policy_cil(tree, release,
                                           sepolicy.m4_defines(release, "arm64", "user"), work)
            jobs = [([cil], os.path.join(work, "base")),
                    ([cil, sepolicy.EXTRA_CIL], os.path.join(work, "ours"))]
            for index, (statement, _) in enumerate(wider):
                extra = os.path.join(work, "extra%d.cil" % index)
                with open(extra, "w") as handle:
                    handle.write(statement + "\n")
                jobs.append(([cil, sepolicy.EXTRA_CIL, extra], os.path.join(work, "wider%d" % index)))
            sepolicy.compile_policies(jobs)
            base = os.path.join(work, "base")
            self.assertIn("added: " + sepolicy.EXTRA_RULE,
                          sepolicy.prove_extra(base, os.path.join(work, "ours")))
            for index, (statement, named) in enumerate(wider):
                with self.subTest(statement=statement):
                    with self.assertRaises(sepolicy.Failure) as raised:
                        sepolicy.prove_extra(base, os.path.join(work, "wider%d" % index))
                    self.assertIn(named, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
