#include "drel-sync/errors/link_error.h"

namespace drel::sync {
namespace {

constexpr const char* kBroken = "配置文本不完整或已损坏，请重新复制完整内容";
constexpr const char* kNeedPassphrase = "这段配置文本设了口令，请输入口令";
constexpr const char* kBadPassphrase = "口令不对";
constexpr const char* kTooNew = "配置文本来自更新版本的岚墨输入法，请先升级本机";

}  // namespace

std::string format_link_error(LinkError error) {
  switch (error) {
    case LinkError::NeedPassphrase: return kNeedPassphrase;
    case LinkError::BadPassphrase: return kBadPassphrase;
    case LinkError::TooNew: return kTooNew;
    case LinkError::Broken: break;
  }
  return kBroken;
}

std::string link_error_code(LinkError error) {
  switch (error) {
    case LinkError::NeedPassphrase: return "need_passphrase";
    case LinkError::BadPassphrase: return "bad_passphrase";
    case LinkError::TooNew: return "too_new";
    case LinkError::Broken: break;
  }
  return "broken";
}

}  // namespace drel::sync
