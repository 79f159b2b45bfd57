
function openTab(evt, tabName) {
    var contents = document.getElementsByClassName("tabcontent");
    for (var i = 0; i < contents.length; i++) {
        contents[i].style.display = "none";
    }
    var links = document.getElementsByClassName("tablinks");
    for (var i = 0; i < links.length; i++) {
        links[i].className = links[i].className.replace(" active", "");
    }
    document.getElementById(tabName).style.display = "block";
    evt.currentTarget.className += " active";
}
document.addEventListener("DOMContentLoaded", function () {
    var first = document.querySelector(".tablinks");
    if (first) {
        first.click();
    }
});
