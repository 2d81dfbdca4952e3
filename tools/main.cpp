// tarnwick: a command-line host for importer plug-ins. It loads the plug-in with dlopen and
// talks to it only through xImportEntry.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "tools/output.h"
#include "tools/tarnwick.h"

int main(int argc, char** argv) {
  using namespace tool;
  GuardOutputs();  // before the plug-in or any worker starts a thread
  CLI::App app{"tarnwick: puts a Windows Media importer plug-in to work on a file"};
  app.footer(
      "Exit status: 0 done; 1 the plug-in refused or failed; 2 bad command line; 3 the plug-in "
      "cannot be loaded; 4 a file cannot be read or written.");
  app.require_subcommand(0, 1);  // --version needs none; the rest one
  app.fallthrough();
  Options options;
  app.add_option("--plugin", options.plugin,
                 "plug-in library to load (default: the one built "
                 "beside this program)");
  bool quiet = false;
  app.add_flag("--quiet", quiet, "no progress bar");
  app.add_flag("--verbose", options.verbose, "say which plug-in is loaded, and from where");
  bool version = false;
  app.add_flag("--version", version,
               "the program's version, the plug-in's, and the FFmpeg libraries it runs on");

  std::string file;
  auto* info = app.add_subcommand("info", "what the host learns: streams, size, rate, frames");
  bool json = false;
  info->add_option("FILE", file, "media file")->required();
  info->add_flag("--json", json, "as JSON");

  FramesArgs fa;
  auto* frames = app.add_subcommand("frames", "frames as PNG files frame-NNNNNN.png, upright");
  frames->add_option("FILE", fa.file, "media file")->required();
  auto* at = frames->add_option("--at", fa.at, "frame numbers, as in 0,10,20");
  frames->add_option("--range", fa.range, "frames A to B inclusive, as in 10-20")->excludes(at);
  const std::map<std::string, Order> orders = {
      {"sequential", Order::Sequential}, {"random", Order::Random}, {"reverse", Order::Reverse}};
  frames->add_option("--order", fa.order, "fetch order: sequential, random or reverse")
      ->transform(CLI::CheckedTransformer(orders, CLI::ignore_case));
  frames->add_option("--seed", fa.seed, "seed of the random order");
  frames->add_option("--out", fa.out, "folder for the PNG files (default: here)");
  frames->add_option(
      "--raw", fa.raw,
      "also write the frames as top-down BGRA, in frame order ('-': standard output)");

  std::string wav, raw;
  uint32_t block = 4096;
  auto* audio = app.add_subcommand("audio", "the whole audio as a 32-bit float WAV");
  audio->add_option("FILE", file, "media file")->required();
  audio->add_option("OUT", wav, "WAV file to write ('-': standard output)")->required();
  audio->add_option("--raw", raw, "also write interleaved 32-bit floats in the host's order");
  audio->add_option("--block", block, "sample frames per request");

  std::string png;
  int columns = 4, rows = 4;
  auto* sheet = app.add_subcommand("sheet", "contact sheet of frames across the file");
  sheet->add_option("FILE", file, "media file")->required();
  sheet->add_option("OUT", png, "PNG file to write ('-': standard output)")->required();
  sheet->add_option("--columns", columns, "thumbnails across (default 4)");
  sheet->add_option("--rows", rows, "thumbnails down (default 4)");

  auto* formats = app.add_subcommand("formats", "what the plug-in says it imports");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Name an unknown command, which CLI11 would only report as a missing one.
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "--plugin") {
        ++i;
      } else if (!word.empty() && word[0] != '-') {
        if (app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == word; }).empty()) {
          std::cerr << "tarnwick: unknown command \"" << word
                    << "\" (commands: info, frames, audio, sheet, formats)\n";
          return kExitUsage;
        }
        break;
      }
    }
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  options.progress = !quiet;

  try {
    if (version) return Version(options);
    if (app.get_subcommands().empty()) {
      std::cerr << "tarnwick: a command is required (info, frames, audio, sheet, formats); "
                   "--help says more\n";
      return kExitUsage;
    }
    if (info->parsed()) return Info(options, file, json);
    if (frames->parsed()) return Frames(options, fa);
    if (audio->parsed()) return AudioOut(options, file, wav, raw, block);
    if (sheet->parsed()) return Sheet(options, file, png, columns, rows);
    if (formats->parsed()) return Formats(options);
  } catch (const Failure& f) {
    // A script that asked for JSON reads why on standard output too.
    if (json) PrintJsonError(f);
    std::cerr << "tarnwick: " << f.what() << "\n";
    return f.exit;
  } catch (const std::bad_alloc&) {
    std::cerr << "tarnwick: out of memory\n";
    return kExitIo;
  } catch (const std::exception& e) {
    // The plug-in may pass an exception on to its host; say so rather than crash.
    std::cerr << "tarnwick: unexpected error: " << e.what() << "\n";
    return kExitPlugin;
  }
  return kExitUsage;
}
