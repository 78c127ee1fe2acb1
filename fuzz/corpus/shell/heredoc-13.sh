cat <<EOF; echo after
x
EOF
echo next