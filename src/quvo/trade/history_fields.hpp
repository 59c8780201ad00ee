// The fields of the reply and fill histories of the web API, declared once
// for the trading client that copies them from a row (its history rules) and
// the records module whose records hold them (each table, then the record's
// own fields). Names in the order of a row's keys, with their defaults.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "qv/trade_records.hpp"

namespace history_fields {

inline constexpr qv::Default T = qv::Default::text;
inline constexpr qv::Default I = qv::Default::zero;
inline constexpr qv::Default R = qv::Default::zero_float;

// Foreign: the 42 keys of an order-reply row and the 23 of a fill row.
inline constexpr qv::RecordField kForeignOrderReply[] = {
    {"brokerid", T}, {"investoracno", T}, {"networkid", T}, {"ordertime", T}, {"orderno", T},
    {"subact", T}, {"productkind", T}, {"exchange", T}, {"symbol", T}, {"maturitymonthyear", T},
    {"putorcall", T}, {"strikeprice", T}, {"symbol2", T}, {"maturitymonthyear2", T},
    {"putorcall2", T}, {"strikeprice2", T}, {"side1", T}, {"side2", T}, {"bs", T}, {"ordertype", T},
    {"price", R}, {"stopprice", R}, {"orderqty", I}, {"nomatchqty", I}, {"matchqty", I},
    {"delqty", I}, {"pricebase", I}, {"ordercondition", T}, {"opencloseflag", T}, {"ae", T},
    {"odrsrc", T}, {"odrmedia", T}, {"order_src", T}, {"tradedate", T}, {"note", T}, {"aeflag", T},
    {"loginid", T}, {"mdate", T}, {"orderstatus", T}, {"statuscode", T}, {"seq", T},
    {"rawstatus", T},
};
inline constexpr qv::RecordField kForeignMatchReply[] = {
    {"brokerid", T}, {"investoracno", T}, {"networkid", T}, {"matchtime", T}, {"orderno", T},
    {"subact", T}, {"exchange", T}, {"symbol", T}, {"maturitymonthyear", T}, {"putorcall", T},
    {"strikeprice", T}, {"symbol2", T}, {"maturitymonthyear2", T}, {"putorcall2", T},
    {"strikeprice2", T}, {"side1", T}, {"side2", T}, {"bs", T}, {"matchprice", R}, {"matchqty", I},
    {"matchseq", T}, {"pricebase", I}, {"note", T},
};

// Domestic: the 30 keys of an order-reply row and the 15 of a fill row.
inline constexpr qv::RecordField kDomesticOrderReply[] = {
    {"brokerid", T}, {"investoracno", T}, {"networkid", T}, {"ordertime", T}, {"orderno", T},
    {"subact", T}, {"productkind", T}, {"productid", T}, {"bs", T}, {"ordertype", T}, {"price", R},
    {"orderqty", I}, {"nomatchqty", I}, {"matchqty", I}, {"delqty", I}, {"ordercondition", T},
    {"opencloseflag", T}, {"ae", T}, {"odrsrc", T}, {"odrmedia", T}, {"order_src", T},
    {"tradedate", T}, {"note", T}, {"aeflag", T}, {"loginid", T}, {"mdate", T}, {"orderstatus", T},
    {"statuscode", T}, {"seq", T}, {"rawstatus", T},
};
inline constexpr qv::RecordField kDomesticMatchReply[] = {
    {"brokerid", T}, {"investoracno", T}, {"networkid", T}, {"matchtime", T}, {"orderno", T},
    {"subact", T}, {"productkind", T}, {"productid", T}, {"bs", T}, {"matchprice", R},
    {"matchqty", I}, {"matchseq", T}, {"matchpricefoot1", R}, {"matchpricefoot2", R}, {"note", T},
};

// The names of a table, nullptr-terminated: what a history copies.
template <size_t N>
constexpr std::array<const char*, N + 1> names_of(const qv::RecordField (&table)[N]) {
  std::array<const char*, N + 1> names{};
  for (size_t i = 0; i < N; ++i) names[i] = table[i].name;
  names[N] = nullptr;
  return names;
}

// A record's fields: a history's, then the record's own.
template <size_t N>
std::vector<qv::RecordField> record_fields(const qv::RecordField (&table)[N],
                                           std::initializer_list<qv::RecordField> own) {
  std::vector<qv::RecordField> fields(table, table + N);
  fields.insert(fields.end(), own.begin(), own.end());
  return fields;
}

}  // namespace history_fields
