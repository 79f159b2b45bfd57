// The VantuSQL lexer, compiled into a scanner by re2c (see lexer.hpp for what it does).
//
// re2c takes the longest match and, among rules that match the same text, the one written
// first; the rules below therefore stand in descending order of their token-table rows, so the
// highest row wins a tie as the table requires. Every rule returns its row. The patterns are
// those of token_patterns.cpp, written in re2c's notation; a test checks the two against each
// other.

#include "vantusql/parser/lexer.hpp"

namespace vantusql::parser {

Lexer::Next Lexer::next() noexcept {
    for (;;) {
        const unsigned char* const start = cursor_;
        const unsigned char* marker = cursor_;
        const auto token = [&](std::uint16_t row) {
            return Next{Status::Token, Token{row, offset(start), offset(cursor_)}};
        };
        // A multi-word keyword whose last word runs on into a longer name ("NOT inactive",
        // "x IS NOT INTEGER") is not that keyword: the statement holds its first word, as a
        // keyword or a name, and the lexer goes on after it.
        const auto first_word = [&](std::uint16_t row) {
            cursor_ = start;
            while (cursor_ < limit_ && is_word_byte(*cursor_))
                ++cursor_;
            return token(row);
        };
        /*!re2c
            re2c:api = custom;
            re2c:api:style = free-form;
            re2c:encoding:utf8 = 1;
            re2c:define:YYCTYPE = "unsigned char";
            re2c:define:YYPEEK = "(cursor_ < limit_ ? *cursor_ : 0)";
            re2c:define:YYSKIP = "++cursor_;";
            re2c:define:YYBACKUP = "marker = cursor_;";
            re2c:define:YYRESTORE = "cursor_ = marker;";
            re2c:define:YYLESSTHAN = "(limit_ - cursor_) < @@";
            re2c:define:YYFILL = "false";
            re2c:eof = 0;

            // Code points, surrogates excluded: bytes that do not form valid UTF-8 match
            // nothing.
            not_line_break = [\x00-\x09\x0B\x0C\x0E-\uD7FF\uE000-\U0010FFFF];
            not_star = [\x00-\x29\x2B-\uD7FF\uE000-\U0010FFFF];
            not_star_slash = [\x00-\x29\x2B-\x2E\x30-\uD7FF\uE000-\U0010FFFF];
            // Unicode White_Space.
            ws = [\x09-\x0D\x20\x85\xA0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000];
            digit = [0-9];
            letter = [A-Za-z];
            word = [0-9A-Z_a-z];

            // Keyword letters match either case; s and k also match their Unicode case
            // variants (long s, Kelvin sign).
            A = [Aa]; B = [Bb]; C = [Cc]; D = [Dd]; E = [Ee]; F = [Ff]; G = [Gg]; H = [Hh];
            I = [Ii]; J = [Jj]; K = [Kk\u212A]; L = [Ll]; M = [Mm]; N = [Nn]; O = [Oo];
            P = [Pp]; Q = [Qq]; R = [Rr]; S = [Ss\u017F]; T = [Tt]; U = [Uu]; V = [Vv];
            W = [Ww]; X = [Xx]; Y = [Yy]; Z = [Zz];

            "}"                                          { return token(140); }
            "||"                                         { return token(139); }
            "{"                                          { return token(138); }
            "]"                                          { return token(137); }
            "["                                          { return token(136); }
            ">="                                         { return token(135); }
            ">"                                          { return token(134); }
            "=>"                                         { return token(133); }
            "="                                          { return token(132); }
            "<="                                         { return token(131); }
            "<"                                          { return token(130); }
            ";"                                          { return token(129); }
            "::!"                                        { return token(128); }
            "::"                                         { return token(127); }
            ":"                                          { return token(126); }
            "/"                                          { return token(125); }
            ".*"                                         { return token(124); }
            "."                                          { return token(123); }
            "-"                                          { return token(122); }
            ","                                          { return token(121); }
            "+"                                          { return token(120); }
            "*"                                          { return token(119); }
            ")"                                          { return token(118); }
            "("                                          { return token(117); }
            ws+                                          { continue; }
            digit+                                       { return token(115); }
            // A block comment ends at the first "*/" after its "/*".
            "/*" (not_star | "*"+ not_star_slash)* "*"+ "/"
                                                         { continue; }
            "--" not_line_break* [\n\r]*                 { continue; }
            W I T H                                      { return token(112); }
            W H E R E                                    { return token(111); }
            W H E N                                      { return token(110); }
            V A R C H A R                                { return token(109); }
            V A L U E S?                                 { return token(108); }
            U N W I N D                                  { return token(107); }
            U N I O N                                    { return token(106); }
            U N D E F I N E D                            { return token(105); }
            T R U E                                      { return token(104); }
            T R I M                                      { return token(103); }
            T R A I L I N G                              { return token(102); }
            T I M E S T A M P                            { return token(101); }
            T I M E                                      { return token(100); }
            T H E N                                      { return token(99); }
            S Y M B O L                                  { return token(98); }
            S U B S T R I N G                            { return token(97); }
            S T R I N G                                  { return token(96); }
            S O M E                                      { return token(95); }
            S M A L L I N T                              { return token(94); }
            S E P A R A T O R                            { return token(93); }
            S E L E C T                                  { return token(92); }
            R O W S? ws+ O N L Y                         { return token(91); }
            R O W S? ws+ O N L Y word+                   { return first_word(4); }
            R I G H T                                    { return token(90); }
            R E G E X                                    { return token(89); }
            R E A L                                      { return token(88); }
            P R E C I S I O N                            { return token(87); }
            P O S I T I O N                              { return token(86); }
            P A T H S?                                   { return token(85); }
            O U T E R                                    { return token(84); }
            O R D E R                                    { return token(83); }
            O R                                          { return token(82); }
            O N                                          { return token(81); }
            O F F S E T                                  { return token(80); }
            O B J E C T I D                              { return token(79); }
            N U M E R I C                                { return token(78); }
            N U M B E R                                  { return token(77); }
            N U L L                                      { return token(76); }
            N O T ws+ L I K E                            { return token(75); }
            N O T ws+ L I K E word+                      { return first_word(73); }
            N O T ws+ I N                                { return token(74); }
            N O T ws+ I N word+                          { return first_word(73); }
            N O T                                        { return token(73); }
            N A T U R A L                                { return token(72); }
            M I S S I N G                                { return token(71); }
            M I N K E Y                                  { return token(70); }
            M A X K E Y                                  { return token(69); }
            L O N G                                      { return token(68); }
            L I M I T                                    { return token(67); }
            L I K E                                      { return token(66); }
            L E F T                                      { return token(65); }
            L E A D I N G                                { return token(64); }
            J O I N                                      { return token(63); }
            J A V A S C R I P T W I T H S C O P E        { return token(62); }
            J A V A S C R I P T                          { return token(61); }
            I S                                          { return token(60); }
            I N T E G E R                                { return token(59); }
            I N T                                        { return token(58); }
            I N N E R                                    { return token(57); }
            I N D E X                                    { return token(56); }
            I N                                          { return token(55); }
            H A V I N G                                  { return token(54); }
            G R O U P                                    { return token(53); }
            F R O M                                      { return token(52); }
            F O R                                        { return token(51); }
            F L O A T                                    { return token(50); }
            F L A T T E N                                { return token(49); }
            F E T C H ws+ (F I R S T | N E X T)          { return token(48); }
            F E T C H ws+ (F I R S T | N E X T) word+    { return first_word(4); }
            F A L S E                                    { return token(47); }
            E X T R A C T                                { return token(46); }
            E X I S T S                                  { return token(45); }
            E S C A P E                                  { return token(44); }
            E R R O R                                    { return token(43); }
            E N D                                        { return token(42); }
            E L S E                                      { return token(41); }
            D O U B L E                                  { return token(40); }
            D O C U M E N T                              { return token(39); }
            D I S T I N C T                              { return token(38); }
            D E S C                                      { return token(37); }
            D E P T H                                    { return token(36); }
            D E C I M A L                                { return token(35); }
            D E C                                        { return token(34); }
            D B P O I N T E R                            { return token(33); }
            D A T E                                      { return token(32); }
            C U R R E N T "_" T I M E S T A M P          { return token(31); }
            C R O S S                                    { return token(30); }
            C H A R A C T E R " " V A R Y I N G          { return token(29); }
            C H A R A C T E R " " V A R Y I N G word+    { return first_word(28); }
            C H A R A C T E R                            { return token(28); }
            C H A R " " V A R Y I N G                    { return token(27); }
            C H A R " " V A R Y I N G word+              { return first_word(26); }
            C H A R                                      { return token(26); }
            C A S T                                      { return token(25); }
            C A S E                                      { return token(24); }
            B Y                                          { return token(23); }
            B S O N "_" T I M E S T A M P                { return token(22); }
            B S O N "_" D A T E                          { return token(21); }
            B O T H                                      { return token(20); }
            B O O L E A N                                { return token(19); }
            B O O L                                      { return token(18); }
            B I T                                        { return token(17); }
            B I N D A T A                                { return token(16); }
            B E T W E E N                                { return token(15); }
            A S C                                        { return token(14); }
            A S                                          { return token(13); }
            A R R A Y                                    { return token(12); }
            A N Y                                        { return token(11); }
            A N D                                        { return token(10); }
            A L L                                        { return token(9); }
            A G G R E G A T E                            { return token(8); }
            "<>" | "!="                                  { return token(7); }
            "'" ([\x01-\x26\x28-\uD7FF\uE000-\U0010FFFF] | "''")* "'"
                                                         { return token(6); }
            "`" ([\x01-\x5F\x61-\uD7FF\uE000-\U0010FFFF] | "``")* "`"
                                                         { return token(5); }
            [A-Z_a-z] word*                              { return token(4); }
            (digit* "." digit+ | digit+ "."?) ([Ee] [+-]? digit+)? digit*
                                                         { return token(3); }
            ["] ([\x01-\x21\x23-\uD7FF\uE000-\U0010FFFF] | ["]["])* ["]
                                                         { return token(2); }
            digit+ "." letter word*                      { return token(1); }
            digit* [A-Z_a-z] word*                       { return token(0); }

            $                                            { return Next{Status::End, {}}; }
            *                                            { return Next{Status::InvalidToken, Token{0, offset(start), offset(start)}}; }
        */
    }
}

}  // namespace vantusql::parser
