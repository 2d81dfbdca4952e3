// tarnwick: a command-line host for importer plug-ins. It loads the plug-in with dlopen and
// talks to it only through xImportEntry.
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#endif

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "tools/output.h"
#include "tools/tarnwick.h"

namespace {
// Declared ahead so that wmain and main, which differ only in how the arguments arrive, can both
// hand over to the same program.
int Main(int argc, char** argv);
}  // namespace

#ifdef _WIN32
// Windows gives the command line in UTF-16: every name a user can type arrives whole, as the
// bytes (WTF-8) the rest of the program and the plug-in's host kit take.
int wmain(int argc, wchar_t** wide) {
  // Owns the text that argv points into, so it must outlive the call to Main. It is filled
  // completely before a pointer is taken, since a growing vector moves its strings and would leave
  // earlier pointers dangling.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    // wchar_t is 16 bits wide on Windows, so copying unit by unit into a u16string loses nothing,
    // not even an unpaired surrogate in a file name.
    const std::wstring arg = wide[i];
    args.push_back(hostkit::PathFromUtf16(std::u16string(arg.begin(), arg.end())));
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  // C and C++ programs may expect argv[argc] to be null, as it is in a normal main; argc does not
  // count this entry.
  argv.push_back(nullptr);
  // The same bytes as on Linux: UTF-8 text, lines ended by \n alone, the console told so.
  SetConsoleOutputCP(CP_UTF8);
  // In text mode the C library would write \r\n for each \n, which would also corrupt the PNG, WAV
  // and raw frames that can be sent to standard output with '-'.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return Main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return Main(argc, argv); }
#endif

namespace {

// Runs in three steps: declare the options, each bound to a local variable; parse, which fills
// those variables; then hand over to the one command that was named. Commands report trouble by
// throwing Failure, and the handlers at the end turn it into a message and an exit status.
int Main(int argc, char** argv) {
  using namespace tool;
  GuardOutputs();  // before the plug-in or any worker starts a thread
  CLI::App app{"tarnwick: puts a Windows Media importer plug-in to work on a file"};
  // Options are -x and --name on every system: on Windows a name that begins with / is a file on
  // the current drive, not an option.
  app.allow_windows_style_options(false);
  app.footer(
      "Examples:\n"
      "  tarnwick info clip.wmv                   what the file holds\n"
      "  tarnwick frames clip.wmv --at 1.5s,00:01:23.456,100 --out pictures\n"
      "  tarnwick at clip.wmv 83.456s             the frame slot and picture at a time\n"
      "  tarnwick audio clip.wmv sound.wav\n"
      "  tarnwick check clip.wmv                  decode everything, report damage\n"
      "Frame N is the picture on screen at N / frame rate. Times: 83.456s or 00:01:23.456.\n"
      "Exit status: 0 done; 1 the plug-in refused or failed; 2 bad command line; 3 the plug-in\n"
      "cannot be loaded; 4 a file cannot be read or written; 5 `check` found damage; 6 the file\n"
      "has no audio stream of the number or language asked for.");
  app.require_subcommand(0, 1);  // --version needs none; the rest one
  // Lets a general option stand after the command: in "tarnwick info clip.wmv --quiet" the info
  // command does not know --quiet and passes it up to the program.
  app.fallthrough();
  Options options;
  bool quiet = false, version = false;
  app.add_flag("--quiet", quiet, "no progress bar");
  app.add_flag("--version", version,
               "the program's version, the plug-in's, and the FFmpeg libraries it runs on");
  app.add_option("--plugin", options.plugin,
                 "the plug-in library to load (default: the one installed beside this program)")
      ->option_text("PATH")
      ->group("Diagnostics");
  app.add_flag("--verbose", options.verbose,
               "say which plug-in is loaded and from where, and show the plug-in's trace on "
               "standard error: each frame's decode time, the reasons of failures")
      ->group("Diagnostics");

  // Shared by several commands, as json is below. That works because at most one command is
  // accepted per run, so only one of them can fill the variable.
  std::string file;
  auto* info = app.add_subcommand(
      "info", "what the file holds: streams, codecs, tags, markers, and what the host learns");
  bool json = false;
  // The option text replaces the type name that the help would otherwise show beside FILE.
  info->add_option("FILE", file, "the media file")->required()->option_text(" ");
  info->add_flag("--json", json, "as JSON, in ffprobe's names (format, streams, tags)");
  info->footer("Example: tarnwick info clip.wmv --json");

  auto* check = app.add_subcommand(
      "check", "decode every frame and all the audio, and say what the file has lost and where");
  check->add_option("FILE", file, "the media file")->required()->option_text(" ");
  check->add_flag("--json", json, "as JSON");
  check->footer(
      "Reports damaged packets (where, what was lost), pictures and audio the decoders found\n"
      "damaged (what they said), a cut file, gaps in the audio, pictures held longer than the\n"
      "stream's spacing, and audio and video of different lengths.\n"
      "Exit status 0: clean (notes may remain); 5: data is lost (damage, decoder errors, a cut).\n"
      "Example: tarnwick check clip.wmv");

  // A vector, so the command takes one or more times in a row, and required() refuses an empty
  // list.
  std::vector<std::string> times;
  auto* locate = app.add_subcommand(
      "at", "for each time or frame number: its frame slot and the picture shown there");
  locate->add_option("FILE", file, "the media file")->required()->option_text(" ");
  locate->add_option("TIME", times, "83.456s, 00:01:23.456 or a frame number")
      ->required()
      ->option_text(" ");
  locate->add_flag("--json", json, "as JSON");
  locate->footer("Example: tarnwick at clip.wmv 1.5s 00:01:23.456 7");

  FramesArgs fa;
  auto* frames = app.add_subcommand("frames", "frames as PNG files frame-NNNNNN.png, upright");
  frames->add_option("FILE", fa.file, "the media file")->required()->option_text(" ");
  frames
      ->add_option("--at", fa.at,
                   "the frames to write: numbers or times, as in 0,1.5s,00:01:23.456")
      ->option_text("LIST");
  frames->add_option("--range", fa.range, "frames A to B, both included, as in 10-20 or 1s-2.5s")
      ->option_text("A-B");
  // The keys are in lower case and must match the names given to the check below; a new order has
  // to be added in both places.
  const std::map<std::string, Order> orders = {
      {"sequential", Order::Sequential}, {"random", Order::Random}, {"reverse", Order::Reverse}};
  std::string order = "sequential";
  // The check accepts any letter case but does not change the stored text, which is why it is put
  // into lower case before the lookup in orders. The empty description keeps the check's own list
  // of names out of the help, where the option text already gives them.
  frames->add_option("--order", order, "the order frames are asked for (default: sequential)")
      ->check(CLI::IsMember({"sequential", "random", "reverse"}, CLI::ignore_case).description(""))
      ->option_text("sequential|random|reverse");
  frames->add_option("--seed", fa.seed, "the seed of the random order")->option_text("N");
  frames->add_option("--out", fa.out, "the folder for the PNG files (default: here)")
      ->option_text("DIR");
  frames
      ->add_option("--raw", fa.raw,
                   "write the frames into FILE as top-down BGRA, in frame order ('-': standard "
                   "output); PNG files then only with --out")
      ->option_text("FILE");
  frames->footer(
      "Frame N is the picture on screen at N / frame rate (see `tarnwick at`).\n"
      "Example: tarnwick frames clip.wmv --range 0-24 --out pictures");

  std::string wav, raw;
  // The value here is the default: parsing leaves a bound variable alone when its option is not
  // given. The help text repeats the number and must be changed with it.
  uint32_t block = 4096;
  auto* audio = app.add_subcommand("audio", "the whole audio as a 32-bit float WAV");
  audio->add_option("FILE", file, "the media file")->required()->option_text(" ");
  audio->add_option("OUT", wav, "the WAV file to write ('-': standard output)")
      ->required()
      ->option_text(" ");
  audio->add_option("--raw", raw, "also write interleaved 32-bit floats in the host's order")
      ->option_text("FILE");
  // Stream and language start empty and stay so when not asked for. Whether an option was given at
  // all is looked up by count() before the command runs.
  AudioChoice choice;
  audio
      ->add_option("--stream", choice.stream,
                   "the audio stream to write, by its number in `tarnwick info` (default: the "
                   "one the plug-in plays)")
      ->option_text("N");
  audio
      ->add_option("--language", choice.language,
                   "the audio stream in this language: fre, fr, fr-fr or French")
      ->option_text("LANG");
  audio->add_option("--block", block, "sample frames asked for at a time (default 4096)")
      ->option_text("N")
      ->group("Diagnostics");
  audio->footer(
      "Another stream than the plug-in's own is read through the same reader, converted as the\n"
      "plug-in converts its own, to the same length.\n"
      "Examples: tarnwick audio clip.wmv sound.wav\n"
      "          tarnwick audio film.wmv german.wav --language ger");

  std::string png;
  // Without options the sheet is 4 by 4, 16 thumbnails; --columns 6 alone makes it 6 by 4, 24.
  int columns = 4, rows = 4;
  auto* sheet = app.add_subcommand("sheet", "contact sheet of frames across the file");
  sheet->add_option("FILE", file, "the media file")->required()->option_text(" ");
  sheet->add_option("OUT", png, "the PNG file to write ('-': standard output)")
      ->required()
      ->option_text(" ");
  sheet->add_option("--columns", columns, "thumbnails across (default 4)")->option_text("N");
  sheet->add_option("--rows", rows, "thumbnails down (default 4)")->option_text("N");
  sheet->footer("Example: tarnwick sheet clip.wmv sheet.png --columns 6");

  auto* formats = app.add_subcommand("formats", "what the plug-in says it imports");
  formats->footer("Example: tarnwick formats");

  try {
    // CLI11 throws for --help as well as for mistakes, so the handler below must tell the two
    // apart by the exit code.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Name an unknown command, which CLI11 would only report as a missing one.
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      // The path after --plugin is a separate word without a dash. Skipping it keeps it from being
      // taken for the command's name; the form --plugin=PATH is one word and is passed over as an
      // option.
      if (word == "--plugin") {
        ++i;
      } else if (!word.empty() && word[0] != '-') {
        // With a filter, get_subcommands searches all declared commands, not just the parsed ones.
        // "tarnwick infos clip.wmv" finds none named infos and is answered here.
        if (app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == word; }).empty()) {
          std::cerr << "tarnwick: unknown command \"" << word
                    << "\" (commands: info, check, at, frames, audio, sheet, formats)\n";
          return kExitUsage;
        }
        // Only the first plain word can be the command. The ones after it are file names and times
        // and must not be tested.
        break;
      }
    }
    // Prints the help or the error message. The result is 0 for --help; CLI11's own error numbers
    // are replaced by kExitUsage so that they do not mix with the exit statuses listed in the
    // footer.
    const int code = app.exit(e);
    if (code == 0) return kExitOk;
    // A file whose name starts with a dash is read as an option: say how to name it.
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      std::error_code ec;
      // A lone "-" stands for standard output and is left out by the size test. The form of exists
      // that takes an error code is used so that an unreadable path does not throw inside this
      // handler. The hint is only text: the exit status is the same with or without it.
      if (word.size() > 1 && word[0] == '-' && std::filesystem::exists(FsPath(word), ec)) {
        std::cerr << "tarnwick: \"" << word << "\" is read as an option; name the file ./" << word
                  << ", or put -- before it\n";
        break;
      }
    }
    return kExitUsage;
  }
  options.progress = !quiet;
  // The plug-in's trace to standard error, all of it; before the plug-in is loaded.
#ifdef _WIN32
  if (options.verbose) _putenv_s("KELSO_TRACE", "*:6");
#else
  // The 1 replaces a value already set in the environment, so --verbose wins over it.
  if (options.verbose) setenv("KELSO_TRACE", "*:6", 1);
#endif

  try {
    // Tested before the command is required, so --version works alone, and it wins when a command
    // is named as well. It stands inside the try so that a Failure thrown there is reported like
    // that of a command.
    if (version) return Version(options);
    // Without a filter, get_subcommands gives the commands found on the command line, so an empty
    // list means that none was named.
    if (app.get_subcommands().empty()) {
      std::cerr << "tarnwick: a command is required (info, check, at, frames, audio, sheet, "
                   "formats); "
                   "--help says more\n";
      return kExitUsage;
    }
    if (info->parsed()) return Info(options, file, json);
    if (check->parsed()) return Check(options, file, json);
    if (locate->parsed()) return At(options, file, times, json);
    if (frames->parsed()) {
      // tolower is undefined for negative values, and char can be signed, hence the cast. After
      // this loop at() finds its key, because the check let through only the three names and the
      // default is one of them.
      for (char& c : order) c = char(std::tolower(static_cast<unsigned char>(c)));
      fa.order = orders.at(order);
      return Frames(options, fa);
    }
    if (audio->parsed()) {
      // An empty choice would quietly write the plug-in's own stream.
      if ((audio->count("--stream") && choice.stream.empty()) ||
          (audio->count("--language") && choice.language.empty()))
        throw Failure(kExitUsage, "--stream and --language each need a value");
      return AudioOut(options, file, wav, raw, block, choice);
    }
    if (sheet->parsed()) return Sheet(options, file, png, columns, rows);
    if (formats->parsed()) return Formats(options);
  } catch (const Failure& f) {
    // A script that asked for JSON reads why on standard output too.
    if (json) PrintJsonError(f);
    std::cerr << "tarnwick: " << f.what() << "\n";
    // The bad_alloc handler has to stand before the one for std::exception, its base class, which
    // would otherwise catch it and report a plug-in failure.
    return f.exit;
  } catch (const std::bad_alloc&) {
    std::cerr << "tarnwick: out of memory\n";
    return kExitIo;
  } catch (const std::exception& e) {
    // The plug-in may pass an exception on to its host; say so rather than crash.
    std::cerr << "tarnwick: unexpected error: " << e.what() << "\n";
    return kExitPlugin;
  }
  // Each command declared above has its own branch, so this line is not reached by them. A new
  // command without a branch would end here with the usage status and no message; its name also
  // belongs in the two lists of commands printed above.
  return kExitUsage;
}

}  // namespace
