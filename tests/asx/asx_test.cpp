/*
 * Checks how ResolvePlaylist turns a path into the media file to open. Each test writes small
 * playlists into a temporary folder through the fixture and looks at the returned code and path. A
 * playlist is followed to its first usable entry, through nested playlists if need be; a file that
 * is no playlist, or cannot be read, comes back as itself with S_OK. Refused playlists return an
 * error code, and the tests for bad and remote entries also require that the output path is left
 * as it was.
 */
#include "engine/playlist/asx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/playlist/chain.h"
#include "engine/utf16_path.h"
#include "platform/wmsdk/wmsdk.h"
#include "tests/media/media.h"

namespace {

using wmsdk::engine::ResolvePlaylist;
namespace fs = std::filesystem;

class PlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first, since Write builds its paths from dir_.
    dir_ = testmedia::TempDir("asx");
    fs::create_directories(dir_ + "/sub dir");
    // The files need only exist, as the resolver is not asked to play them. The last name contains
    // "%25" literally: decoding it would give "50% off.wmv", which is not created, so a resolver
    // that decoded first and looked no further would miss the file.
    for (const char* media :
         {"clip.wmv", "second.wmv", "sub dir/inner.wmv", "a&b.wmv", "50%25 off.wmv"})
      Write(media, "not a playlist, stands in for media");
  }
  // Replaces a file of the same name and returns the full path. The temporary stream is destroyed
  // at the end of its statement, so the content is written out before the caller passes the path
  // on.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(PlaylistTest, FirstLocalEntry) {
  struct Case {
    const char* what;
    // The text DIR stands for the test folder, whose path is not known until the test runs.
    std::string playlist;
    std::string media;  // relative to the test folder
  } cases[] = {
      {"plain", R"(<asx version="3.0"><entry><ref href="clip.wmv"/></entry></asx>)", "clip.wmv"},
      {"first of two entries",
       "<ASX VERSION=\"3.0\">\n <ENTRY><REF HREF=\"clip.wmv\" /></ENTRY>\n"
       " <ENTRY><REF HREF=\"second.wmv\" /></ENTRY>\n</ASX>",
       "clip.wmv"},
      {"first of two references",
       "<asx><entry><ref href='second.wmv'/><ref href='clip.wmv'/></entry></asx>", "second.wmv"},
      {"a comment and a title before it",
       "  \n<Asx><!-- <entry><ref href=\"nope.wmv\"/></entry> --><title>t</title>"
       "<Entry><Title>x</Title><Ref Href = second.wmv /></Entry></Asx>",
       "second.wmv"},
      {"a reference outside any entry is not one",
       "<asx><ref href=\"nope.wmv\"/><entry><ref href=\"clip.wmv\"/></entry></asx>", "clip.wmv"},
      {"an empty entry is passed over",
       "<asx><entry/><entry></entry><entry><ref href=\"clip.wmv\"/></entry></asx>", "clip.wmv"},
      {"a folder, with backslashes", R"(<asx><entry><ref href="sub dir\inner.wmv"/></entry></asx>)",
       "sub dir/inner.wmv"},
      {"entities", R"(<asx><entry><ref href="a&amp;b.wmv"/></entry></asx>)", "a&b.wmv"},
      {"a numeric entity", R"(<asx><entry><ref href="cl&#105;p.wmv"/></entry></asx>)", "clip.wmv"},
      {"a file URI", "<asx><entry><ref href=\"file://DIR/sub%20dir/inner.wmv\"/></entry></asx>",
       "sub dir/inner.wmv"},
      {"spaces escaped in a relative reference",
       "<asx><entry><ref href=\"sub%20dir/inner.wmv\"/></entry></asx>", "sub dir/inner.wmv"},
      {"a name with a percent sign, as written",
       "<asx><entry><ref href=\"50%25 off.wmv\"/></entry></asx>", "50%25 off.wmv"},
      {"a file URI naming localhost",
       "<asx><entry><ref href=\"file://localhostDIR/clip.wmv\"/></entry></asx>", "clip.wmv"},
      {"an absolute path", "<asx><entry><ref href=\"DIR/second.wmv\"/></entry></asx>",
       "second.wmv"},
      {"the older form", "[Reference]\r\nRef1=clip.wmv\r\nRef2=second.wmv\r\n", "clip.wmv"},
      {"a UTF-8 mark", "\xEF\xBB\xBF<asx><entry><ref href=\"clip.wmv\"/></entry></asx>",
       "clip.wmv"},
  };
  for (const auto& c : cases) {
    std::string text = c.playlist;
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir_);
    std::string playlist = Write("list.asx", text);
    std::string media;
    ASSERT_EQ(ResolvePlaylist(playlist, &media), S_OK) << c.what;
    // Both sides are made canonical so that different spellings of one path compare equal.
    // fs::canonical throws when the file does not exist, so a path to nowhere cannot pass.
    EXPECT_EQ(fs::canonical(media), fs::canonical(dir_ + "/" + c.media)) << c.what;
  }
}

TEST_F(PlaylistTest, Utf16Playlists) {
  const std::u16string text = u"<asx><entry><ref href=\"clip.wmv\"/></entry></asx>";
  for (bool little : {true, false}) {
    // The byte order mark: FF FE announces the low byte first, FE FF the high byte first.
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
      char lo = char(c & 0xFF), hi = char(c >> 8);
      // The character '<' is 0x003C, written as 3C 00 in the first form and 00 3C in the second.
      bytes += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    std::string media;
    ASSERT_EQ(ResolvePlaylist(Write("wide.asx", bytes), &media), S_OK) << little;
    EXPECT_EQ(media, dir_ + "/clip.wmv");
  }
}

TEST_F(PlaylistTest, NotAPlaylistIsItself) {
  std::string media;
  std::string wmv = testmedia::Generated(testmedia::kWmv2Video25);
  EXPECT_EQ(ResolvePlaylist(wmv, &media), S_OK);
  EXPECT_EQ(media, wmv);
  // Judged by content, not by name.
  std::string named = Write("really-asf.asx", "0&\xB2u not xml");
  // The name ends in .asx, yet the path comes back unchanged, because the content does not look
  // like a playlist.
  EXPECT_EQ(ResolvePlaylist(named, &media), S_OK);
  EXPECT_EQ(media, named);
  // Unreadable: the reader's open reports it.
  EXPECT_EQ(ResolvePlaylist(dir_ + "/missing.asx", &media), S_OK);
  EXPECT_EQ(media, dir_ + "/missing.asx");
}

#ifndef _WIN32
// A pipe that would wait for a writer is itself too: the reader's open reports it.
TEST_F(PlaylistTest, APipeIsItself) {
  std::string media;
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.asx").c_str(), 0600), 0);
  // Opening a pipe to read normally waits for a writer, and there is none here. If this test hangs
  // instead of failing, the resolver has tried to open the pipe.
  EXPECT_EQ(ResolvePlaylist(dir_ + "/pipe.asx", &media), S_OK);
  EXPECT_EQ(media, dir_ + "/pipe.asx");
}
#endif

TEST_F(PlaylistTest, RemoteEntriesAreRefused) {
  // Covers schemes in either letter case and server shares in three spellings. A file URI that
  // names a server is refused here, while FirstLocalEntry accepts one that names localhost.
  for (const char* href :
       {"http://example.com/a.wmv", "HTTPS://example.com/a.wmv", "mms://example.com/a",
        "rtsp://example.com/a", "ftp://example.com/a.wmv", "\\\\server\\share\\a.wmv",
        "//server/share/a.wmv", "file://server/share/a.wmv"}) {
    std::string playlist =
        Write("remote.asx", std::string("<asx><entry><ref href=\"") + href + "\"/></entry></asx>");
    // The marker shows whether the output is written on failure; a caller's earlier value has to
    // survive a refusal.
    std::string media = "untouched";
    EXPECT_EQ(ResolvePlaylist(playlist, &media), NS_E_NO_REMOTE_FILES) << href;
    EXPECT_EQ(media, "untouched") << href;
  }
}

TEST_F(PlaylistTest, BadPlaylistsFail) {
  struct Case {
    const char* what;
    // A string and not a pointer, since the "too big" case is built at run time with 2 << 20
    // spaces, 2 MiB, ahead of its entry.
    std::string playlist;
    HRESULT result;
  } cases[] = {
      {"empty", "<asx version=\"3.0\"></asx>", NS_E_INVALID_DATA},
      {"an entry without a reference", "<asx><entry><title>x</title></entry></asx>",
       NS_E_INVALID_DATA},
      {"a reference without a target", "<asx><entry><ref/></entry></asx>", NS_E_INVALID_DATA},
      {"an empty target", "<asx><entry><ref href=\"  \"/></entry></asx>", NS_E_INVALID_DATA},
      {"an unclosed tag", "<asx><entry><ref href=\"clip.wmv\"", NS_E_INVALID_DATA},
      {"an unclosed comment", "<asx><!-- <entry><ref href=\"clip.wmv\"/>", NS_E_INVALID_DATA},
#ifdef _WIN32  // a path on a drive, which holds no such file
      {"a drive letter", "<asx><entry><ref href=\"C:\\clip.wmv\"/></entry></asx>",
       NS_E_FILE_NOT_FOUND},
#else  // a drive this system has not got
      {"a drive letter", "<asx><entry><ref href=\"C:\\clip.wmv\"/></entry></asx>",
       NS_E_INVALID_DATA},
#endif
      {"a missing target", "<asx><entry><ref href=\"gone.wmv\"/></entry></asx>",
       NS_E_FILE_NOT_FOUND},
      {"a folder as target", "<asx><entry><ref href=\"sub dir\"/></entry></asx>",
       NS_E_INVALID_DATA},
      {"itself", "<asx><entry><ref href=\"list.asx\"/></entry></asx>", NS_E_INVALID_DATA},
      {"itself through an entry reference", "<asx><entryref href=\"./list.asx\"/></asx>",
       NS_E_INVALID_DATA},
      {"the older form, empty", "[Reference]\n", NS_E_INVALID_DATA},
      {"too big", "<asx>" + std::string(2 << 20, ' ') + "<entry><ref href=\"clip.wmv\"/></entry>",
       NS_E_INVALID_DATA},
  };
  for (const auto& c : cases) {
    std::string media = "untouched";
    // The name list.asx matters: the two cases about a playlist that names itself refer to it, and
    // under another name they would test a missing file instead.
    EXPECT_EQ(ResolvePlaylist(Write("list.asx", c.playlist), &media), c.result) << c.what;
    EXPECT_EQ(media, "untouched") << c.what;
  }
}

TEST_F(PlaylistTest, NestingIsFollowedAFewLevelsOnly) {
  // a -> b (an entry reference) -> c (a plain entry naming a playlist) -> clip.
  Write("c.asx", "<asx><entry><ref href=\"clip.wmv\"/></entry></asx>");
  // The reference climbs out of "sub dir", so it resolves only if it is taken relative to the
  // playlist that holds it and not to the first one or the working folder.
  Write("sub dir/b.asx", "<asx><entry><ref href=\"../c.asx\"/></entry></asx>");
  std::string a = Write("a.asx", "<asx><entryref href=\"sub dir/b.asx\"/></asx>");
  std::string media;
  // The optional third argument collects the playlists read, in the order they were followed. The
  // media file is not among them.
  std::vector<std::string> read;
  ASSERT_EQ(ResolvePlaylist(a, &media, &read), S_OK);
  EXPECT_EQ(fs::canonical(media), fs::canonical(dir_ + "/clip.wmv"));
  // Every playlist on the way, in turn: the files a job on `a` reads besides the media file.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], a);
  EXPECT_EQ(fs::canonical(read[1]), fs::canonical(dir_ + "/sub dir/b.asx"));
  EXPECT_EQ(fs::canonical(read[2]), fs::canonical(dir_ + "/c.asx"));
  // FilesOpened has to agree with the resolver: the same three playlists in the same order, and
  // then the media file at the end, as UTF-16 paths.
  EXPECT_EQ(asxchain::FilesOpened(wmsdk::engine::Utf16FromPath(a)),
            (std::vector<std::u16string>{
                wmsdk::engine::Utf16FromPath(a), wmsdk::engine::Utf16FromPath(read[1]),
                wmsdk::engine::Utf16FromPath(read[2]), wmsdk::engine::Utf16FromPath(media)}));

  // A loop of two.
  Write("x.asx", "<asx><entry><ref href=\"y.asx\"/></entry></asx>");
  std::string y = Write("y.asx", "<asx><entry><ref href=\"x.asx\"/></entry></asx>");
  // Starting at y the chain goes to x and back to y, so no media file is ever reached.
  EXPECT_EQ(ResolvePlaylist(y, &media), NS_E_INVALID_DATA);

  // A chain longer than the limit, with no loop in it.
  std::string last = "clip.wmv";
  // Each file names the one written before it: chain0 names the clip, chain1 names chain0, and so
  // on up to chain9. Starting at chain9 means passing through ten playlists.
  for (int i = 0; i < 10; ++i) {
    std::string name = "chain" + std::to_string(i) + ".asx";
    Write(name, "<asx><entry><ref href=\"" + last + "\"/></entry></asx>");
    last = name;
  }
  EXPECT_EQ(ResolvePlaylist(dir_ + "/" + last, &media), NS_E_INVALID_DATA);
  // From chain2 the way to the clip leads through chain2, chain1 and chain0. The same files that
  // fail from the far end work from here, so the failure above is due to depth alone, and the
  // limit lies somewhere from three to nine playlists.
  EXPECT_EQ(ResolvePlaylist(dir_ + "/chain2.asx", &media), S_OK) << "three levels are fine";
}

}  // namespace
