# The pages' build settings (the top-level cache variables QO_MAKER_* and QO_OAUTH_*), written into
# a header the page settings module is made from; the libraries the pages import come from
# ui/node_modules, so a new lock file rebuilds the embedded pages.
set(QO_PAGE_SETTING_NAMES
    QO_MAKER_NAME QO_MAKER_URL QO_MAKER_BLOG_URL QO_MAKER_SUPPORT_URL QO_MAKER_SUPPORT_EMAIL
    QO_MAKER_LEGAL_NOTICE QO_OAUTH_REDIRECT_URI QO_OAUTH_GOOGLE_CLIENT_ID
    QO_OAUTH_GOOGLE_CLIENT_SECRET QO_OAUTH_MICROSOFT_CLIENT_ID QO_OAUTH_MICROSOFT_CLIENT_SECRET
    QO_OAUTH_MICROSOFT_TENANT_ID QO_OAUTH_ZOHO_CLIENT_ID QO_OAUTH_ZOHO_CLIENT_SECRET)
set(QO_PAGE_SETTINGS_LINES "")
foreach(name ${QO_PAGE_SETTING_NAMES})
  if("${${name}}" MATCHES "\\)qo\"")
    message(FATAL_ERROR "${name} may not hold the text )qo\"")
  endif()
  string(APPEND QO_PAGE_SETTINGS_LINES "    {\"${name}\", R\"qo(${${name}})qo\"},\n")
endforeach()
set(QO_PAGE_SETTINGS_HEADER ${CMAKE_CURRENT_BINARY_DIR}/page_build_settings.inc)
file(WRITE ${QO_PAGE_SETTINGS_HEADER}.new "${QO_PAGE_SETTINGS_LINES}")
configure_file(${QO_PAGE_SETTINGS_HEADER}.new ${QO_PAGE_SETTINGS_HEADER} COPYONLY)
target_sources(qo_ui_resources PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/pages/page_settings.cpp)
target_include_directories(qo_ui_resources PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(qo_ui_resources PUBLIC qo_imap_service nlohmann_json::nlohmann_json)
if(EXISTS ${QO_UI_DIR}/package-lock.json)
  add_custom_command(OUTPUT ${QO_UI_XML} APPEND DEPENDS ${QO_UI_DIR}/package-lock.json)
endif()
