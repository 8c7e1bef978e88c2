// A non-visual component of the window description that holds one page
// template, named by its resource path:
//   <object class="NolvaPageProducer" id="QZEScripts">
//     <property name="html-doc">/org/nolva/page/QZEScripts.html</property>
//   </object>
#pragma once

#include <glib-object.h>

#include <string>

#include "page/PageFile.h"

G_BEGIN_DECLS
#define NOLVA_TYPE_PAGE_PRODUCER (nolva_page_producer_get_type())
G_DECLARE_FINAL_TYPE(NolvaPageProducer, nolva_page_producer, NOLVA, PAGE_PRODUCER, GObject)
G_END_DECLS

namespace nolva::page {

// Makes the program's built-in resources (window description, style,
// templates) reachable through g_resources_*. Safe to call more than once.
void RegisterResources();

// The template's lines exactly as stored: no processing of any kind.
Lines LinesOf(NolvaPageProducer* producer);

// The lines of a template resource, e.g. "/org/nolva/page/QZEScripts.html".
Lines LoadTemplate(const std::string& resourcePath);

}  // namespace nolva::page
