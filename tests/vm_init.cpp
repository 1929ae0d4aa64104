// The first process of the test machine that tests/kernel_vm.sh boots: it mounts what the
// tests use, runs the command that /command holds (its words, each ended by a NUL byte),
// says how it ended on the console, and powers the machine off. Linked statically: the
// machine's root holds nothing but the tests' own files.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void mount_or_say(const char* type, const char* target, const char* options) {
  mkdir(target, 0755);
  if (mount(type, target, type, 0, options) != 0) {
    std::printf("vm_init: mount %s on %s: %s\n", type, target, std::strerror(errno));
  }
}

[[noreturn]] void power_off() {
  sync();
  reboot(RB_POWER_OFF);
  reboot(RB_AUTOBOOT);  // qemu -no-reboot ends on this too
  for (;;) {
    pause();
  }
}

// The command's words, as kernel_vm.sh wrote them: any byte but NUL may be in a word, so
// no space or quote is lost on the way, as it would be on the kernel's command line.
std::vector<std::string> read_command() {
  std::ifstream file("/command", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos;
       start = end + 1, end = text.find('\0', start)) {
    words.push_back(text.substr(start, end - start));
  }
  return words;
}

}  // namespace

int main() {
  mount_or_say("devtmpfs", "/dev", "");
  // The kernel gives the first process no descriptors when the root has no /dev/console.
  if (const int console = open("/dev/console", O_RDWR); console >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      dup2(console, fd);
    }
    if (console > 2) {
      close(console);
    }
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  mount_or_say("proc", "/proc", "");
  mount_or_say("sysfs", "/sys", "");
  mount_or_say("devpts", "/dev/pts", "ptmxmode=0666,mode=0620");
  mount_or_say("tmpfs", "/dev/shm", "mode=1777");
  // /tmp stays the root's own folder, which is in memory already: a build folder under
  // /tmp lies there.
  std::vector<std::string> words = read_command();
  if (words.empty()) {
    std::printf("vm_init: no command in /command\n");
    power_off();
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::printf("vm_init: running %s\n", argv[0]);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir("/tmp") != 0) {
      _exit(127);
    }
    setsid();
    static char home[] = "HOME=/tmp";
    static char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {home, path, nullptr};
    execve(argv[0], argv.data(), environment);
    std::printf("vm_init: exec %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  // The first process inherits every orphan: it waits for its own child alone.
  for (pid_t ended = 0; ended != child;) {
    ended = wait(&status);
    if (ended < 0 && errno != EINTR) {
      break;
    }
  }
  if (WIFEXITED(status)) {
    std::printf("vm_init: exit status %d\n", WEXITSTATUS(status));
  } else {
    std::printf("vm_init: ended by signal %d\n", WTERMSIG(status));
  }
  power_off();
}
