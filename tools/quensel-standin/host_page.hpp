#pragma once

#include <string_view>

namespace tolvin::standin {

// The host's own page: it keeps the user's token where the plug-in's console looks for it
// (local storage "token"), sets the session cookie that lets the frame load the plug-in's page,
// and shows the plug-in under its prefix in a frame. The token comes from "#token=..." in the
// address, from an earlier visit, or from the form. No secret is part of the page itself.
inline constexpr std::string_view kHostPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quensel (lab)</title>
<style>
  html, body { margin: 0; height: 100%; font-family: system-ui, sans-serif; }
  header { background: #22313f; color: #fff; padding: .5rem 1rem; display: flex; gap: 1rem; align-items: center; }
  header b { font-size: 1.1rem; }
  header form { margin-left: auto; }
  iframe { border: 0; width: 100%; height: calc(100% - 2.75rem); display: block; }
  #login { padding: 2rem; }
</style>
</head>
<body>
<header><b>Quensel</b><span>plug-in: tolvin</span>
  <form id="logout"><button type="submit">Forget token</button></form></header>
<div id="login" hidden>
  <form id="tokenForm"><label>User token <input id="tokenInput" size="70" autocomplete="off"></label>
  <button type="submit">Open</button></form>
</div>
<iframe id="plugin" title="tolvin" hidden></iframe>
<script>
(function () {
  function open(token) {
    localStorage.setItem("token", token);
    document.cookie = "quensel_token=" + encodeURIComponent(token) + "; path=/plugins/tolvin; SameSite=Strict";
    document.getElementById("login").hidden = true;
    var frame = document.getElementById("plugin");
    frame.hidden = false;
    frame.src = "/plugins/tolvin/";
  }
  var fromHash = new URLSearchParams(location.hash.slice(1)).get("token");
  if (fromHash) history.replaceState(null, "", location.pathname);
  var token = fromHash || localStorage.getItem("token");
  if (token) { open(token); } else { document.getElementById("login").hidden = false; }
  document.getElementById("tokenForm").addEventListener("submit", function (e) {
    e.preventDefault();
    var t = document.getElementById("tokenInput").value.trim();
    if (t) open(t);
  });
  document.getElementById("logout").addEventListener("submit", function (e) {
    e.preventDefault();
    localStorage.removeItem("token");
    document.cookie = "quensel_token=; path=/plugins/tolvin; max-age=0";
    location.reload();
  });
})();
</script>
</body>
</html>
)html";

}  // namespace tolvin::standin
