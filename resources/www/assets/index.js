// Stand-in for the service's page: shows the application's version when the host provides it.
(function () {
  var version = window.__FERNHILL_APP_VERSION__;
  if (typeof version === "string" && version.length > 0) {
    document.getElementById("version-text").textContent = version;
    document.getElementById("version").hidden = false;
  }
})();
