/*
 * Tests the argument checks run on decoded request args. chatId and path are required, and each
 * has its own error code. Message images are limited in count, limited to four MIME types, and
 * must be strict standard base64. The home folder comes from HOME, with "/" when it is unset.
 */
#include "lib/request_checks.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace tovix::core {
namespace {

TEST(Checks, RequiredTexts) {
  Args a;
  // A missing field gives a literal English message together with the code the phone sees.
  EXPECT_EQ(require_chat_id(a).error(), PhoneError::literal("chatId is missing", "unknown_chat"));
  EXPECT_EQ(require_path(a).error(), PhoneError::literal("path is missing", "bad_request"));
  // An empty string counts as missing and keeps the same codes.
  a.chat_id = "";
  a.path = "";
  EXPECT_EQ(require_chat_id(a).error().code, "unknown_chat");
  EXPECT_EQ(require_path(a).error().code, "bad_request");
  a.chat_id = "c1";
  a.path = "/Users/anna/app";
  EXPECT_EQ(require_chat_id(a).value(), "c1");
  EXPECT_EQ(require_path(a).value(), "/Users/anna/app");
}

ImageArg image(std::string mime, std::string data) { return {std::move(mime), std::move(data)}; }

TEST(Checks, MessageImages) {
  Args a;
  a.text = "look";
  auto none = check_message_images(a);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, "look");
  EXPECT_TRUE(none->images.empty());

  // One image of each allowed type: png, gif, jpeg and webp. Empty base64 data is accepted and
  // decodes to no bytes.
  a.images = std::vector<ImageArg>{image("image/png", "iVBO"), image("image/gif", "R0lGOA=="),
                                         image("image/jpeg", "/9j/"), image("image/webp", "")};
  while (a.images->size() < kMaxMessageImages) a.images->push_back(image("image/png", "AAEC"));
  auto eight = check_message_images(a);
  ASSERT_TRUE(eight.has_value()) << eight.error().english();
  ASSERT_EQ(eight->images.size(), 8u);
  // "iVBO" is four base64 characters, which decode to three bytes.
  EXPECT_EQ(eight->images[0], (MessageImage{"image/png", {0x89, 0x50, 0x4e}}));
  EXPECT_EQ(eight->images[1].mime_type, "image/gif");
  EXPECT_TRUE(eight->images[3].data.empty());
  EXPECT_EQ(eight->images[7], (MessageImage{"image/png", {0, 1, 2}}));

  // The ninth image is also not valid base64, yet the error is about the count, so the limit is
  // checked before any image is read.
  a.images->push_back(image("image/png", "not base64 at all"));
  auto nine = check_message_images(a);
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error().code, "bad_request");
  EXPECT_EQ(nine.error().english(), "Send at most 8 images at once.");

  const std::string unreadable = "One of the images can't be read. Try another one.";
  struct Case {
    std::string what;
    ImageArg bad;
  } cases[] = {
      {"capital type", image("IMAGE/PNG", "AAEC")},
      {"jpg", image("image/jpg", "AAEC")},
      {"other type", image("image/heic", "AAEC")},
      {"missing padding", image("image/gif", "R0lGOA")},
      {"white space", image("image/png", "AA EC")},
      {"line break", image("image/png", "AAEC\n")},
      {"url alphabet", image("image/png", "-_-_")},
  };
  // Each bad image comes second, after a good one, so the check must look at every image and not
  // just the first. Capital or "jpg" types, missing padding, whitespace and the URL-safe alphabet
  // all give the same "unreadable" text.
  for (const auto& c : cases) {
    a.images = std::vector<ImageArg>{image("image/png", "AAEC"), c.bad};
    auto got = check_message_images(a);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().code, "bad_request") << c.what;
    EXPECT_EQ(got.error().english(), unreadable) << c.what;
  }
}

// Saves HOME and restores it afterwards, because the environment is shared by the whole test
// process.
TEST(Checks, HomeFolderOrRoot) {
  const char* saved = ::getenv("HOME");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/Users/anna", 1);
  EXPECT_EQ(home_folder_or_root(), "/Users/anna");
  ::unsetenv("HOME");
  EXPECT_EQ(home_folder_or_root(), "/");
  // When HOME was unset at the start, it is left unset.
  if (old) ::setenv("HOME", old->c_str(), 1);
}

}  // namespace
}  // namespace tovix::core
