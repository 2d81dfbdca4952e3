"""The installed Python module against the installed program's output: frame N and the audio."""
import sys

import numpy as np
import tarnwick

path, n, frames_raw, audio_raw = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
host = tarnwick.Host()
clip = host.open(path)
frame = clip.frame(n)
assert frame.dtype == np.uint8 and frame.shape == (clip.video.height, clip.video.width, 4)
expected = np.fromfile(frames_raw, dtype=np.uint8).reshape(frame.shape)
assert np.array_equal(frame, expected), "frame differs from the program's"
assert np.array_equal(clip.frame_at((n + 0.5) * clip.video.scale / clip.video.rate), frame)

blocks = []
for start in range(0, clip.audio.frames, 4096):
    block = clip.read_audio(start, 4096)
    assert block.dtype == np.float32 and block.shape[0] == clip.audio.channels
    blocks.append(block)
audio = np.concatenate(blocks, axis=1)
program = np.fromfile(audio_raw, dtype=np.float32).reshape(-1, clip.audio.channels).T
assert np.array_equal(audio, program), "audio differs from the program's"

streams = clip.audio_streams
assert len(streams) == 1 and streams[0].is_default and streams[0].is_chosen, streams
assert streams[0].frames == clip.audio.frames
clip.choose_audio(stream=streams[0].number)
assert np.array_equal(clip.read_audio(0, 4096), audio[:, :4096]), "the chosen stream differs"
try:
    clip.choose_audio(language="swe")
    raise AssertionError("chose a language the file does not have")
except tarnwick.Error as e:
    assert e.status == 6 and "has no audio stream" in str(e), e

try:
    host.open(__file__)  # a text file
    raise AssertionError("opened a file that is not media")
except tarnwick.Error as e:
    assert e.status == 1 and e.result == 31 and "not a Windows Media file" in e.reason, e
with host.open(path) as again:
    assert np.array_equal(again.frame(n), frame)
try:
    again.frame(n)
    raise AssertionError("read after close")
except tarnwick.Error as e:
    assert "is closed" in str(e), e
print("python: tarnwick", tarnwick.__version__, host.plugin_version, frame.shape, audio.shape)
