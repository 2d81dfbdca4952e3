"""Choosing the audio stream from Python: the program's samples, its rules and words, and the list
of streams as `tarnwick info` shows it."""
import json
import os
import subprocess
import tempfile
import unittest

import numpy as np
import tarnwick

TOOL = os.environ["TARNWICK_TOOL"]
PLUGIN = os.environ["TARNWICK_PLUGIN"]
CORPUS = os.environ["TARNWICK_CORPUS"]
FIVE = os.path.join(CORPUS, "wmav2-five-audio-languages-marker.wma")


def program(*args):
    return subprocess.run([TOOL, "--plugin", PLUGIN, *args], capture_output=True, text=True,
                          check=False)


def program_audio(path, *choice):
    """What `tarnwick audio` writes of `path` with `choice`, as interleaved floats."""
    with tempfile.TemporaryDirectory() as out:
        ran = program("--quiet", "audio", path, out + "/out.wav", "--raw", out + "/out.f32",
                      *choice)
        assert ran.returncode == 0, ran.stderr
        return np.fromfile(out + "/out.f32", dtype=np.float32)


def interleaved(media):
    """The whole audio of `media`, read in order, interleaved as the program's raw output."""
    blocks = [media.read_audio(start, 4096) for start in range(0, media.audio.frames, 4096)]
    return np.concatenate(blocks, axis=1).T.reshape(-1)


class AudioStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = tarnwick.Host()

    def test_each_language_is_what_the_program_writes(self):
        switched = self.host.open(FIVE)
        for language, number in [("French", 2), ("de", 3), ("jpn", 4), ("pt-br", 5),
                                 ("en-us", 1)]:
            with self.subTest(language=language):
                expected = program_audio(FIVE, "--language", language)
                switched.choose_audio(language=language)
                np.testing.assert_array_equal(interleaved(switched), expected)
                with self.host.open(FIVE, stream=number) as opened:
                    np.testing.assert_array_equal(interleaved(opened), expected)
                    self.assertEqual([s.number for s in opened.audio_streams if s.is_chosen],
                                     [number])
        switched.choose_audio()  # the plug-in's own again
        np.testing.assert_array_equal(interleaved(switched), program_audio(FIVE))

    def test_an_unmet_choice_says_what_the_file_has(self):
        media = self.host.open(FIVE, language="de")
        before = media.read_audio(0, 1000)
        cases = [
            ({"language": "swe"}, ["--language", "swe"], 6,
             'has no audio stream in "swe"; its audio streams: #2 French (fr), #3 German (de)'),
            ({"stream": 7}, ["--stream", "7"], 6, "has no stream 7"),
            ({"stream": 300}, ["--stream", "300"], 2, '1 to 127, not "300"'),
            ({"stream": 2, "language": "fr"}, ["--stream", "2", "--language", "fr"], 2,
             "give one"),
        ]
        with tempfile.TemporaryDirectory() as out:
            for choice, args, status, says in cases:
                with self.subTest(choice=choice):
                    with self.assertRaises(tarnwick.Error) as raised:
                        media.choose_audio(**choice)
                    self.assertEqual(raised.exception.status, status)
                    self.assertIn(says, str(raised.exception))
                    ran = program("audio", FIVE, out + "/out.wav", *args)
                    self.assertEqual(ran.returncode, status)
                    if status == 6:
                        self.assertIn(str(raised.exception), ran.stderr)
                    with self.assertRaises(tarnwick.Error):
                        self.host.open(FIVE, **choice)
                    np.testing.assert_array_equal(media.read_audio(0, 1000), before)

    def test_the_list_is_what_info_shows(self):
        # A video file with sound, and a file of sound alone.
        for name in ["wvc1-480x272-bframes-wmapro-stereo.wmv", "lossless.wma",
                     "wmav2-five-audio-languages-marker.wma"]:
            with self.subTest(name=name):
                path = os.path.join(CORPUS, name)
                ran = program("info", "--json", path)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                shown = [s for s in json.loads(ran.stdout)["streams"] if s["kind"] == "audio"]
                media = self.host.open(path)
                listed = media.audio_streams
                self.assertEqual(len(listed), len(shown))
                for stream, info in zip(listed, shown):
                    self.assertEqual(stream.number, info["id"])
                    self.assertEqual(stream.codec, info["codec_name"])
                    self.assertEqual(stream.codec_long_name, info["codec_long_name"])
                    self.assertEqual(stream.language, info["tags"].get("language_tag", ""))
                    self.assertEqual(stream.is_default, info["used"])
                    self.assertEqual((stream.channels, stream.sample_rate),
                                     (info["channels"], info["sample_rate"]))
                    self.assertEqual(stream.error, "")
                    if stream.is_default:
                        self.assertEqual(stream.frames, media.audio.frames)
                self.assertEqual(media.video is not None, name.endswith(".wmv"))


if __name__ == "__main__":
    unittest.main()
