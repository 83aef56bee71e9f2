#pragma once
// What the learning memo's records belong to: the library, device and folders of a context, as
// one text. A record made under another binding says nothing about this one's files.
#include <string>
#include <string_view>

#include "drel-sync/learn/learn_context.h"

namespace drel::sync {

std::string memo_binding(const LearnContext& context);
// Whether `binding` is the context's, told without building it: asked several times a step.
bool is_memo_binding(std::string_view binding, const LearnContext& context);

}  // namespace drel::sync
