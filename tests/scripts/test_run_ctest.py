"""scripts/run-ctest over a small ctest project of its own: a test that
fails once and then passes is named at the end as passed on its retry, below
ctest's own closing lines; a test that fails both times is not (ctest names
it) and still fails the run; a test's output that looks like ctest's result
lines names nothing."""

import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_CTEST = os.path.join(HERE, "..", "..", "scripts", "run-ctest")
HEADING = "These tests failed and then passed only on their retry; each is a fault to find:"


def flaky(name, flag):
    # Fails on its first run only, printing what looks like another test's failure.
    return (f'add_test({name} sh -c "if [ -e {flag} ]; then exit 0; fi; touch {flag}; '
            f"echo '2/3 Test #2: Steady ......***Failed    0.01 sec'; exit 1\")\n")


class RunCtest(unittest.TestCase):
    def project(self, tests):
        build = tempfile.TemporaryDirectory()
        self.addCleanup(build.cleanup)
        flag = os.path.join(build.name, "ran-once")
        with open(os.path.join(build.name, "CTestTestfile.cmake"), "w") as f:
            for name, kind in tests:
                if kind == "flaky":
                    f.write(flaky(name, flag))
                else:
                    f.write(f"add_test({name} {'true' if kind == 'passes' else 'false'})\n")
        return build.name

    @staticmethod
    def run_ctest(build, *args):
        done = subprocess.run([RUN_CTEST, *args], cwd=build, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout

    def test_cases(self):
        rows = [
            # name, tests, exit status zero, the names listed as passed on retry
            ("all pass first", [("Steady", "passes"), ("Other", "passes")], True, []),
            ("one passes on its retry", [("Flaky.OnItsRetry", "flaky"), ("Steady", "passes")], True,
             ["Flaky.OnItsRetry"]),
            ("one fails twice beside it", [("Flaky.OnItsRetry", "flaky"), ("Steady", "passes"), ("Broken", "fails")],
             False, ["Flaky.OnItsRetry"]),
            ("one fails twice alone", [("Broken", "fails"), ("Steady", "passes")], False, []),
        ]
        for name, tests, zero, listed in rows:
            with self.subTest(name):
                status, out = self.run_ctest(self.project(tests))
                self.assertEqual(status == 0, zero, out)
                self.assertIn("tests passed", out)
                if not listed:
                    self.assertNotIn(HEADING, out)
                    continue
                # After ctest's closing lines: the summary and, on a failure, its list.
                tail = out[out.index(HEADING):]
                self.assertGreater(out.index(HEADING), out.index("Total Test time"))
                if not zero:
                    self.assertGreater(out.index(HEADING), out.index("The following tests FAILED"))
                self.assertEqual([l.strip() for l in tail.splitlines()[1:] if l.strip()],
                                 [f"{n} (passed on retry)" for n in listed])

    def test_a_run_that_runs_no_test_names_none_of_the_last_runs(self):
        build = self.project([("Flaky.OnItsRetry", "flaky")])
        self.assertIn(HEADING, self.run_ctest(build)[1])
        status, out = self.run_ctest(build, "-N")
        self.assertEqual(status, 0, out)
        self.assertNotIn(HEADING, out)


if __name__ == "__main__":
    unittest.main()
