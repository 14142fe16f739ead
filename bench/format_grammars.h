// JSON-shaped grammars in the notation of docs/formats.md, written by hand the way a schema
// would be compiled: objects with typed properties in a fixed order, nested objects,
// arrays of objects, enums, strings with length caps and patterns, numbers, recursion.
#pragma once

namespace kovran_bench {

// Supplies the grammars that the format benchmarks compile, from a flat tool call to recursive
// JSON and a string of up to 10,000 characters. Each table entry pairs a name with one text, which
// the compiler joins from the entry's own rules and the shared ones; that joining of adjacent
// literals is why the shared rules are a macro. Registration in format_bench.cpp walks the table
// and gives the benchmarks pointers to its entries, so these must outlive the registration, as a
// namespace-scope array does.
struct NamedGrammar {
    // Becomes part of the benchmark's name, so it should be unique and free of slashes, which
    // separate the name's parts.
    const char* name;
    // One rule per line, with root first in each entry.
    const char* text;
};

// Shared pieces: a JSON string character, numbers, compact and flexible whitespace.
#define KOVRAN_JSON_COMMON                                                                \
    "char ::= [^\"\\\\\\u0000-\\u001f] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4} )\n" \
    "string ::= \"\\\"\" char* \"\\\"\"\n"                                                \
    "integer ::= \"-\"? ( \"0\" | [1-9] [0-9]{0,15} )\n"                                  \
    "number ::= integer ( \".\" [0-9]{1,16} )? ( [eE] [-+]? [0-9]{1,3} )?\n"              \
    "boolean ::= \"true\" | \"false\"\n"                                                  \
    "ws ::= [ \\t\\n]{0,4}\n"

// Two layers of escaping apply: \"\\\"\" in this source is the grammar literal "\"", which stands
// for one quote character. An entry's last own rule needs its \n, or the shared char rule would
// run on in the same line. The shared rules come whole even where some go unused, as ws does in
// tool_call, and their names are taken in each entry. List caps count the first element
// separately: item ( "," item ){0,19} allows 20 items at most.
inline const NamedGrammar kFormatGrammars[] = {
    {"tool_call",
     "root ::= \"{\\\"name\\\":\\\"get_weather\\\",\\\"arguments\\\":{\\\"city\\\":\" city "
     "\",\\\"unit\\\":\" unit \",\\\"days\\\":\" integer \"}}\"\n"
     "city ::= \"\\\"\" char{1,64} \"\\\"\"\n"
     "unit ::= \"\\\"celsius\\\"\" | \"\\\"fahrenheit\\\"\"\n" KOVRAN_JSON_COMMON},
    {"person_nested",
     "root ::= \"{\" ws \"\\\"name\\\":\" ws string \",\" ws \"\\\"age\\\":\" ws integer \",\" ws "
     "\"\\\"email\\\":\" ws email \",\" ws \"\\\"address\\\":\" ws address \",\" ws \"\\\"tags\\\":\" ws tags ws \"}\"\n"
     "address ::= \"{\" ws \"\\\"street\\\":\" ws string \",\" ws \"\\\"city\\\":\" ws string \",\" ws "
     "\"\\\"zip\\\":\" ws \"\\\"\" [0-9]{5} \"\\\"\" ws \"}\"\n"
     "email ::= \"\\\"\" [a-z0-9._]{1,32} \"@\" [a-z0-9]{1,16} \".\" [a-z]{2,6} \"\\\"\"\n"
     "tags ::= \"[\" ws ( string ( ws \",\" ws string ){0,9} )? ws \"]\"\n" KOVRAN_JSON_COMMON},
    {"array_of_objects",
     "root ::= \"{\\\"items\\\":[\" ( item ( \",\" item ){0,19} )? \"],\\\"total\\\":\" integer \"}\"\n"
     "item ::= \"{\\\"id\\\":\" integer \",\\\"title\\\":\" title \",\\\"done\\\":\" boolean "
     "\",\\\"priority\\\":\" priority \"}\"\n"
     "title ::= \"\\\"\" char{0,100} \"\\\"\"\n"
     "priority ::= \"\\\"low\\\"\" | \"\\\"medium\\\"\" | \"\\\"high\\\"\" | \"\\\"urgent\\\"\"\n" KOVRAN_JSON_COMMON},
    {"enums_and_dates",
     "root ::= \"{\\\"status\\\":\" status \",\\\"date\\\":\\\"\" date \"\\\",\\\"time\\\":\\\"\" time "
     "\"\\\",\\\"uuid\\\":\\\"\" uuid \"\\\",\\\"level\\\":\" [1-5] \",\\\"ratio\\\":\" number \"}\"\n"
     "status ::= \"\\\"draft\\\"\" | \"\\\"review\\\"\" | \"\\\"published\\\"\" | \"\\\"archived\\\"\" | \"null\"\n"
     "date ::= [0-9]{4} \"-\" ( \"0\" [1-9] | \"1\" [0-2] ) \"-\" ( [0-2] [0-9] | \"3\" [01] )\n"
     "time ::= ( [01] [0-9] | \"2\" [0-3] ) \":\" [0-5] [0-9] \":\" [0-5] [0-9] ( \"Z\" | [+-] [0-9]{2} \":\" [0-9]{2} )\n"
     "uuid ::= [0-9a-f]{8} \"-\" [0-9a-f]{4} \"-\" [0-9a-f]{4} \"-\" [0-9a-f]{4} \"-\" [0-9a-f]{12}\n" KOVRAN_JSON_COMMON},
    {"recursive_tree",
     "root ::= node\n"
     "node ::= \"{\\\"label\\\":\" string \",\\\"weight\\\":\" number \",\\\"children\\\":[\" ( node ( \",\" node )* )? \"]}\"\n"
     KOVRAN_JSON_COMMON},
    {"any_json",
     "root ::= object\n"
     "value ::= object | array | string | number | boolean | \"null\"\n"
     "object ::= \"{\" ws ( string ws \":\" ws value ( ws \",\" ws string ws \":\" ws value )* )? ws \"}\"\n"
     "array ::= \"[\" ws ( value ( ws \",\" ws value )* )? ws \"]\"\n" KOVRAN_JSON_COMMON},
    {"long_string",
     "root ::= \"{\\\"summary\\\":\\\"\" char{0,10000} \"\\\",\\\"words\\\":\" integer \"}\"\n" KOVRAN_JSON_COMMON},
};

#undef KOVRAN_JSON_COMMON

}  // namespace kovran_bench
