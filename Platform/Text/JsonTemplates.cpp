#include "Platform/Text/JsonTemplates.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::lexer<nlohmann::json, tamzil::platform::json_templates::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, tamzil::platform::json_templates::CharInput>;
template class nlohmann::detail::parser<nlohmann::json, tamzil::platform::json_templates::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, tamzil::platform::json_templates::CharInput>;
