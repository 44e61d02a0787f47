// What the page carries inline besides its content: its content security policy, its style
// sheet and the script that renders its tables.
#ifndef VORKEL_REPORT_HTML_ASSETS_H_
#define VORKEL_REPORT_HTML_ASSETS_H_

namespace vorkel::launcher {

// For the page's Content-Security-Policy: no request leaves it.
extern const char kPagePolicy[];

// The style sheet, for a <style> element.
extern const char kPageStyle[];

// The script, for a <script> element: renders the tables from the JSON in the element of id
// "report-data" into the elements of ids "kernel-names" and "kernel-directories".
extern const char kPageScript[];

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_HTML_ASSETS_H_
