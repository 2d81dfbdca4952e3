// The Python module over the C++ interface: frames as numpy arrays (height x width x 4, BGRA,
// uint8), audio as float32 arrays (channels x frames). The decode runs without the interpreter's
// lock, so threads of a Python program decode different files at the same time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tarnwick/tarnwick.hpp"

namespace py = pybind11;

namespace {

// Hands the picture over without copying its pixels: the array points into the heap-held picture's
// own vector, so later changes to how the picture is stored must keep that buffer in place for as
// long as the array lives. Needs the interpreter's lock, since it makes Python objects.
py::array_t<uint8_t> ToArray(tarnwick::Picture picture) {
  auto* held = new tarnwick::Picture(std::move(picture));
  // Deletes the picture when the last array or view built on it goes, which may be long after the
  // Media was closed.
  py::capsule owner(held, [](void* p) { delete static_cast<tarnwick::Picture*>(p); });
  // Passing the owner as base is what stops pybind11 copying the data. The strides are in bytes
  // for row, pixel and colour byte: a 640 x 360 picture with stride 2560 gets shape (360, 640, 4)
  // and strides (2560, 4, 1).
  return py::array_t<uint8_t>({py::ssize_t(held->height), py::ssize_t(held->width), py::ssize_t(4)},
                              {py::ssize_t(held->stride), py::ssize_t(4), py::ssize_t(1)},
                              held->pixels.data(), owner);
}

// Copies the samples, since separate vectors cannot back one two-dimensional array. Channel 0 sets
// the length, so every other channel must hold at least as many samples; two channels of 48000
// give shape (2, 48000), and no channels give (0, 0).
py::array_t<float> ToArray(const std::vector<std::vector<float>>& channels) {
  const size_t frames = channels.empty() ? 0 : channels[0].size();
  py::array_t<float> out({py::ssize_t(channels.size()), py::ssize_t(frames)});
  // The view checks the number of dimensions and writability once, here; element writes are then
  // unchecked, so the loops must stay within the shape above.
  auto view = out.mutable_unchecked<2>();
  for (size_t c = 0; c < channels.size(); ++c)
    for (size_t i = 0; i < frames; ++i) view(py::ssize_t(c), py::ssize_t(i)) = channels[c][i];
  return out;
}

// A picture read without the interpreter's lock, as an array.
template <typename Read>
py::array_t<uint8_t> Unlocked(Read read) {
  // Declared outside the block so that the picture outlives it: the lock is back at the closing
  // brace, before ToArray touches Python.
  tarnwick::Picture picture;
  {
    // If the read throws, unwinding takes the lock again, so the exception translator runs with it
    // held. Until then the callable must not touch Python objects.
    py::gil_scoped_release unlocked;
    picture = read();
  }
  return ToArray(std::move(picture));
}

}  // namespace

// Types are registered before the methods that return them, so the signatures pybind11 generates
// show Python names instead of C++ ones.
PYBIND11_MODULE(tarnwick, m) {
  m.doc() =
      "Open Windows Media files (.wmv, .wma, .asf, .asx) as a video-editing host sees them, "
      "through the tarnwick importer plug-in.";
  m.attr("__version__") = tarnwick::version();

  // Static because the translator below captures nothing and reaches the exception type through
  // this variable, also after module set-up has ended.
  static py::exception<tarnwick::Error> error(m, "Error");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Rethrowing is how the type is found: anything other than tarnwick::Error leaves this
      // function and goes on to pybind11's next translator.
      if (p) std::rethrow_exception(p);
    } catch (const tarnwick::Error& e) {
      PyObject* type = error.ptr();
      // An instance is made by hand because the attributes have to sit on the object raised. A
      // frame number past the end arrives as status 2, result 0 and an empty reason.
      py::object value = py::reinterpret_borrow<py::object>(type)(e.what());
      value.attr("status") = int(e.status());
      value.attr("result") = e.result();
      value.attr("reason") = e.reason();
      PyErr_SetObject(type, value.ptr());
    }
  });

  // At rate 2500 and scale 100, 250 frames give 25.0 frames per second and 10.0 seconds; a zero
  // divisor gives 0.0 instead of an error.
  py::class_<tarnwick::VideoInfo>(m, "VideoInfo")
      .def_readonly("width", &tarnwick::VideoInfo::width)
      .def_readonly("height", &tarnwick::VideoInfo::height)
      .def_readonly("pixel_aspect_x", &tarnwick::VideoInfo::pixel_aspect_x)
      .def_readonly("pixel_aspect_y", &tarnwick::VideoInfo::pixel_aspect_y)
      .def_readonly("rate", &tarnwick::VideoInfo::rate)
      .def_readonly("scale", &tarnwick::VideoInfo::scale)
      .def_readonly("frames", &tarnwick::VideoInfo::frames)
      .def_property_readonly("frames_per_second", &tarnwick::VideoInfo::frames_per_second)
      .def_property_readonly("seconds", &tarnwick::VideoInfo::seconds);
  py::class_<tarnwick::AudioInfo>(m, "AudioInfo")
      .def_readonly("channels", &tarnwick::AudioInfo::channels)
      .def_readonly("sample_rate", &tarnwick::AudioInfo::sample_rate)
      .def_readonly("frames", &tarnwick::AudioInfo::frames)
      .def_property_readonly("seconds", &tarnwick::AudioInfo::seconds);
  // Python receives copies, so is_chosen tells the state when the list was fetched; after
  // choose_audio, ask for audio_streams again.
  py::class_<tarnwick::AudioStream>(m, "AudioStream",
                                    "One audio stream of a file, as Media.audio_streams lists it.")
      .def_readonly("number", &tarnwick::AudioStream::number,
                    "The file's own number (1 to 127), as `tarnwick info` shows it after #.")
      .def_readonly("language", &tarnwick::AudioStream::language,
                    "The file's tag for its language (\"fr\", \"pt-br\"); \"\" when none.")
      .def_readonly("language_name", &tarnwick::AudioStream::language_name,
                    "The language's English name (\"French\"); the tag when it is not known.")
      .def_readonly("codec", &tarnwick::AudioStream::codec,
                    "FFmpeg's short name of the codec (\"wmav2\"), as `tarnwick info` shows it.")
      .def_readonly("codec_long_name", &tarnwick::AudioStream::codec_long_name)
      .def_readonly("channels", &tarnwick::AudioStream::channels,
                    "Channels reading it delivers (up to 6); 0 when it cannot be read.")
      .def_readonly("sample_rate", &tarnwick::AudioStream::sample_rate)
      .def_readonly("frames", &tarnwick::AudioStream::frames, "Sample frames it delivers.")
      .def_readonly("is_default", &tarnwick::AudioStream::is_default,
                    "The plug-in's own stream: read until another is chosen.")
      .def_readonly("is_chosen", &tarnwick::AudioStream::is_chosen,
                    "The stream read_audio reads now.")
      .def_readonly("error", &tarnwick::AudioStream::error,
                    "Why it cannot be read; \"\" when it can.")
      .def("__repr__", [](const tarnwick::AudioStream& a) {
        return "<tarnwick.AudioStream #" + std::to_string(a.number) + " " +
               (a.language.empty() ? "(no language)" : a.language) + " " + a.codec + ">";
      });

  // Has no constructor in Python: objects come from Host.open. The video and audio properties
  // return copies, so an AudioInfo kept from before choose_audio still describes the earlier
  // stream. Leaving a with block closes the file and returns None, so an exception raised inside
  // it carries on.
  py::class_<tarnwick::Media>(m, "Media")
      .def_property_readonly("path", &tarnwick::Media::path)
      .def_property_readonly("video",
                             [](const tarnwick::Media& media) { return media.info().video; })
      .def_property_readonly(
          "audio", [](const tarnwick::Media& media) { return media.info().audio; },
          "The AudioInfo of the audio stream read (the plug-in's own, or the one chosen); None "
          "when the file has none.")
      .def(
          "frame",
          [](tarnwick::Media& media, int64_t n) {
            // Negative numbers do not count from the end as in Python sequences; they raise Error
            // with status 2.
            return Unlocked([&] { return media.frame(n); });
          },
          py::arg("n"), "Frame n as a height x width x 4 uint8 array of B, G, R, A, top row first.")
      .def(
          "frame_at",
          [](tarnwick::Media& media, double seconds) {
            // The end is excluded: a 10 second video takes 0 up to just below 10. NaN fails the
            // same range check.
            return Unlocked([&] { return media.frame_at(seconds); });
          },
          py::arg("seconds"), "The frame on screen at `seconds` from the start.")
      .def(
          "read_audio",
          [](tarnwick::Media& media, int64_t start, uint32_t count) {
            std::vector<std::vector<float>> channels;
            {
              py::gil_scoped_release unlocked;
              // The count is cut to what is left: of 1000 sample frames, start 900 and count 200
              // give 100. A start of 1000 raises Error instead of giving an empty array, so a
              // reading loop must stop by the length.
              channels = media.audio(start, count);
            }
            return ToArray(channels);
          },
          py::arg("start"), py::arg("count"),
          "`count` sample frames from `start` as a channels x frames float32 array. Reads that go "
          "on from where the last ended are quick; one elsewhere decodes what lies between.")
      .def_property_readonly(
          "audio_streams",
          [](tarnwick::Media& media) {
            // The guard ends as the lambda returns, before pybind11 turns the vector into a Python
            // list, which needs the lock. The first call opens a reader for each audio stream;
            // later ones reuse that list.
            py::gil_scoped_release unlocked;
            return media.audio_streams();
          },
          "The file's audio streams (AudioStream), in the order of its header; a playlist's "
          "are those of the file it leads to.")
      .def(
          "choose_audio",
          [](tarnwick::Media& media, uint32_t stream, const std::string& language) {
            py::gil_scoped_release unlocked;
            // The language is already a C++ string here, so no Python object is used unlocked.
            // Giving both a stream and a language raises status 2, and a failed choice leaves the
            // earlier stream in use.
            media.choose_audio({stream, language});
          },
          py::arg("stream") = 0, py::arg("language") = std::string(),
          "Reads audio stream number `stream`, or the one in `language` (\"fre\", \"fr\", "
          "\"pt-br\" or \"French\"), from now on, as `tarnwick audio --stream N` or "
          "`--language LANG` writes it; `audio` then describes it. Neither: the plug-in's own "
          "again. tarnwick.Error with status 6, naming the file's audio streams, when the file "
          "has none of that number or language.")
      .def("release", &tarnwick::Media::release, py::call_guard<py::gil_scoped_release>())
      .def(
          "__enter__", [](tarnwick::Media& media) -> tarnwick::Media& { return media; },
          py::return_value_policy::reference)
      .def("close", &tarnwick::Media::close, py::call_guard<py::gil_scoped_release>(),
           "Closes the file now; reads after it raise tarnwick.Error.")
      .def("__exit__", [](tarnwick::Media& media, py::args) { media.close(); });

  // The constructor keeps the interpreter's lock while the plug-in loads. Once one plug-in is
  // loaded, a Host asking for a different path raises status 3.
  py::class_<tarnwick::Host>(m, "Host")
      .def(py::init<const std::string&>(), py::arg("plugin") = std::string(),
           "Loads and starts the plug-in: `plugin`, else $TARNWICK_PLUGIN, else the installed one.")
      .def_property_readonly("plugin_path", &tarnwick::Host::plugin_path)
      .def_property_readonly("plugin_version", &tarnwick::Host::plugin_version)
      .def(
          "open",
          [](tarnwick::Host& host, const std::string& path, uint32_t stream,
             const std::string& language) {
            py::gil_scoped_release unlocked;
            if (stream == 0 && language.empty()) return host.open(path);
            // Opens first and chooses second; if the choice fails, the Media just opened is
            // destroyed on the way out, which closes the file.
            return host.open(path, {stream, language});
          },
          py::arg("path"), py::arg("stream") = 0, py::arg("language") = std::string(),
          "Opens a media file; tarnwick.Error says why it cannot. `stream` or `language` chooses "
          "its audio stream, as Media.choose_audio does.");
}
