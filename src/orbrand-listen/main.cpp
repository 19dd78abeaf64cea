// orbrand-listen: the speech of one dictation as text, for the app's composer.
//
// Started as `orbrand-listen [locale]` (default "en-US"), it listens to the default capture source
// of the sound server, recognises the speech on this machine with pocketsphinx and writes JSON
// lines to standard output: {"partial": the transcript so far} while the user speaks, then
// {"final": the transcript} and status 0, or {"error": a message} and status 1. A line (or the end)
// on standard input, a pause of 2.5 s after some words, or two minutes stop the listening.
// ORBRAND_LISTEN_MODEL names another folder laid out like Debian's US English model.
//
// It links nothing of the daemon or the app: its command line and its lines are the whole of what
// it shares with them.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "orbrand_listen/listener.hpp"
#include "orbrand_listen/messages.hpp"
#include "orbrand_listen/output.hpp"
#include "orbrand_listen/pocketsphinx_recogniser.hpp"
#include "orbrand_listen/pulse_source.hpp"

namespace {

using namespace orbrand_listen;

// The process ends on its final or error line, holding the output's lock, so no other thread can
// write after it.
Output output(STDOUT_FILENO, [](int status) { ::_exit(status); });
std::atomic<Listener*> listening = nullptr;

// The decoder's library ends the process itself on some failures; the app still gets its line.
void explain_unexpected_exit() {
  if (output.ended()) return;
  const std::string why = last_pocketsphinx_error();
  if (Listener* listener = listening.load())
    listener->recognition_failed(messages::recognition_failed(why));
  else
    output.say_error(messages::recognition_could_not_start(why));
}

// A parent that closed one of them must not have the helper's own descriptors take its place.
void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_open();
  // An app that stopped reading must not turn the last line into a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::atexit(explain_unexpected_exit);

  const std::string locale = argc > 1 ? argv[1] : "en-US";
  if (!understands(locale)) {
    output.say_error(messages::does_not_know(locale));
    return 1;
  }
  const char* model_folder = std::getenv("ORBRAND_LISTEN_MODEL");
  OpenedRecogniser recognition = open_pocketsphinx(
      model_folder != nullptr && *model_folder != '\0' ? model_folder : std::string(english_model_folder));
  if (recognition.model_missing) {
    output.say_error(messages::does_not_know(locale));
    return 1;
  }
  if (!recognition.recogniser) {
    output.say_error(messages::recognition_could_not_start(recognition.failure ? recognition.failure->description : ""));
    return 1;
  }
  OpenedSource capture = open_pulse_source();
  if (!capture.source) {
    output.say_error(capture.no_microphone ? std::string(messages::no_microphone)
                                           : messages::microphone_could_not_start(capture.failure.value_or("")));
    return 1;
  }
  Listener listener(*capture.source, *recognition.recogniser, output, STDIN_FILENO);
  listening = &listener;
  return listener.run();
}
