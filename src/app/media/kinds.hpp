#pragma once
// Which files have pictures, told by their names: previewable images, and
// videos, whose frames come from an external encoder when one is there.
// Listings, search hits and byte ranges flag entries by these tests.

#include <string>
#include <string_view>

namespace vumo::app::media {

// A name (or a path: its last element, trailing slashes left aside) whose
// extension is ".jpg", ".jpeg", ".png" or ".gif" in any case, and that does
// not begin with "._" (macOS metadata files).
bool IsPreviewable(std::string_view name);
// The same rule for the video extensions (".mp4", ".m4v", ".mov", ".mkv",
// ".avi", ".webm", ".3gp", ".mts").
bool IsVideo(std::string_view name);

// The encoder chosen by the value of VUMO_FFMPEG and the PATH list: "off"
// for none, any other value (trimmed) used as it is without a check, and
// "ffmpeg" looked up in path when it is empty or unset. "" for none.
std::string findFfmpeg(const char* env, const char* path);
// findFfmpeg of this process's environment, looked up once.
const std::string& ffmpegBinary();

}  // namespace vumo::app::media
