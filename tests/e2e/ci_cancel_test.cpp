// ci cancel with markers that name no running run, inside a pid namespace of its own: there
// a signal to every process (kill -1) or to a reused id shows on the processes beside it, and
// the kernel can be made to hand out a chosen id again.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ci_helpers.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// Whether `unshare` can give a shell a pid namespace with its own /proc here.
bool pid_namespaces_work() {
  RunSpec spec;
  spec.argv = {"unshare",
               "--pid",
               "--fork",
               "--mount-proc",
               "sh",
               "-c",
               "echo $$ > /proc/sys/kernel/ns_last_pid"};
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  auto ran = run_process(spec);
  return ran && ran->status.success();
}

// Each row writes a running summary and a marker, runs `ci cancel` and prints its exit code,
// its output and which of the two bystanders still run: a sleep, and a tail whose command
// line holds "kelvo" as an editor of kelvo.txt would. A bystander that did not survive a row
// is started again for the next.
constexpr const char* kScript = R"sh(
kelvo=$1
cd "$2" || exit 9
run=2026-12-11T01-44-25.123456789Z
mkdir -p .brelt/ci/runs/$run
boot=$(cat /proc/sys/kernel/random/boot_id)
start() { cut -d' ' -f22 /proc/$1/stat; }
running() { [ -e /proc/$1/stat ] && [ "$(cut -d' ' -f3 /proc/$1/stat)" != Z ]; }
: > kelvo.txt
sleep 1000 & sleeper=$!
tail -f kelvo.txt & editor=$!
row() {
  printf -- '---\nrun: %s\nverdict: running\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps: []\n---\nrunning.\n' \
    "$run" > .brelt/ci/runs/$run/summary.md
  printf '%s' "$2" > .brelt/ci/runs/.current
  out=$("$kelvo" ci cancel 2>&1)
  code=$?
  alive=
  running $sleeper && alive="$alive sleeper"
  running $editor && alive="$alive editor"
  echo "$1: $code $out; $(grep verdict .brelt/ci/runs/$run/summary.md);$alive"
  # Each row starts with both bystanders running.
  running $sleeper || { sleep 1000 & sleeper=$!; }
  running $editor || { tail -f kelvo.txt & editor=$!; }
}
row "largest id" "$run 4294967295"
row "largest id, stamped" "$run 4294967295 runner=4294967295:1:$boot"
row "init" "$run 1 runner=1:$(start 1):$boot"
row "older kelvo naming the editor" "$run $editor"
row "sleeper, stamped" "$run $sleeper runner=$sleeper:$(start $sleeper):$boot"
row "editor, stamped" "$run $editor runner=$editor:$(start $editor):$boot"
# A run that is gone: its id is free, then handed to a new editor.
sleep 1000 & gone=$!
gone_start=$(start $gone)
{ kill $gone; wait $gone; } 2>/dev/null
row "gone" "$run $gone runner=$gone:$gone_start:$boot"
# The clock moves on past the gone process's start before its id is handed out again.
while [ "$(cut -d' ' -f22 /proc/self/stat)" = "$gone_start" ]; do :; done
echo $((gone - 1)) > /proc/sys/kernel/ns_last_pid
tail -f kelvo.txt & reused=$!
[ "$reused" = "$gone" ] || echo "id not reused: $reused for $gone"
editor=$reused
row "reused by an editor" "$run $gone runner=$gone:$gone_start:$boot"
row "reused, older kelvo" "$run $gone"
)sh";

TEST(CiCancelNamespace, MarkersThatProveNoRunSignalNothing) {
  if (!pid_namespaces_work()) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "unshare cannot make a pid namespace";
    GTEST_SKIP() << "unshare cannot make a pid namespace";
  }
  TempDir dir;
  RunSpec spec;
  spec.argv = {"unshare", "--pid", "--fork", "--mount-proc", "sh",
               "-c",      kScript, "sh",     kelvo_binary(), dir.path().string()};
  spec.in = StdinSpec::null();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  ASSERT_TRUE(ran.ok());
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  const std::string ok = ": 0 " + run + " cancelled; verdict: cancelled; sleeper editor\n";
  EXPECT_EQ(ran->out, "largest id" + ok + "largest id, stamped" + ok + "init" + ok +
                          "older kelvo naming the editor" + ok + "sleeper, stamped" + ok +
                          "editor, stamped" + ok + "gone" + ok + "reused by an editor" + ok +
                          "reused, older kelvo" + ok);
  EXPECT_EQ(ran->err, "");
  EXPECT_TRUE(ran->status.success());
}

}  // namespace
}  // namespace kelvo::e2e
