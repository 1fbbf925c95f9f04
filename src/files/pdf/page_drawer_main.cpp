// quillfern-pdf-pages: draws a PDF's pages for the program, in a process it can bound.
#include "files/pdf/page_drawing.h"

int main(int argc, char** argv) { return qf::pdf_detail::run_page_drawer(argc, argv); }
