/*
 * Builds the table of error sentences and step choices that the theme and background checks run
 * with on the core's side, and ties in the JPEG header reader. The table is a constant made on the
 * first call and shared by later ones, so callers may hold the reference for as long as the
 * program runs.
 */
#include "core/accounts/themes/theme_rules.h"

#include "core/accounts/themes/jpeg_frame.h"

namespace accounts::themes {

const ThemeRules& core_rules() {
  static constexpr std::string_view kNameTooLongOrControl = "主题名称或作者过长或包含控制字符";
  static constexpr std::string_view kColourMissing = "主题颜色缺失";
  static constexpr std::string_view kPictureTooLarge =
      "背景图片最多 1600×1200 像素、256 KB，请重新选择。";
  // Fields not named here keep their defaults, so the header is read before the byte size is
  // checked, and a stored picture is answered only after the prune.
  static const ThemeRules rules{
      .name_or_author_not_text = "主题名称或作者无效",
      .name_blank = kNameTooLongOrControl,
      .name_or_author_too_long = kNameTooLongOrControl,
      .name_or_author_control = kNameTooLongOrControl,
      .colors_not_object = kColourMissing,
      .colour_missing = kColourMissing,
      .backgrounds_not_object = "页面背景配置无效",
      .backgrounds_too_many = "页面背景数量无效",
      .background_unknown_page = "主题包含未知页面背景",
      .background_image_invalid = "背景素材标识无效，请重新上传图片。",
      .background_overlay_invalid = "背景遮罩须在 75%–95% 之间。",
      .background_blur_invalid = "背景模糊须在 0–16 之间。",
      .builtin_id_taken = "自定义主题不能覆盖内置主题",
      .picture_input_too_large = "背景图片过大，请选择较小图片。",
      .read_header = accounts::themes::frame_size,
      .picture_header_unreadable = "背景 JPEG 格式无效",
      .picture_bytes_too_large = kPictureTooLarge,
      .picture_size_out_of_range = kPictureTooLarge,
      .strip_every_jpg_suffix = true,
      .folder_full = "背景素材空间已满，请先移除不再使用的自定义主题。",
      .picture_lost = "背景图片已丢失，请重新上传。",
  };
  return rules;
}

}  // namespace accounts::themes
