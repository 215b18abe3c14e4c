// The JSON library's templates for the two value types this project uses, compiled
// once in the platform library instead of in every source that reads or writes JSON.
// Every source of a target linking the platform library sees this header first (a
// forced include): the declarations only keep compilers from emitting copies the
// linker would throw away, so which code runs does not change.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tamzil::platform::json_templates {
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace tamzil::platform::json_templates

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::json, tamzil::platform::json_templates::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, tamzil::platform::json_templates::CharInput>;
extern template class nlohmann::detail::parser<nlohmann::json, tamzil::platform::json_templates::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json, tamzil::platform::json_templates::CharInput>;
